/*
 * Sets the web panel password of one local account. SetWebPassword checks the account, reads the
 * password through ReadHidden and ReadLine, and stores only its hash. The write comes after every
 * check, so a refused account or password leaves the settings untouched.
 */
#include "server/service/web_password.h"

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/password_hash.h"
#include "common/settings.h"

namespace {

bool ReadLine(std::string* line) {
  line->clear();
  int c;
  while ((c = fgetc(stdin)) != EOF && c != '\n') {
    if (line->size() > 1024) return false;
    line->push_back(static_cast<char>(c));
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  // A last line without a newline counts; an end of input with nothing read does not.
  return c == '\n' || !line->empty();
}

bool ReadHidden(const char* prompt, std::string* line) {
  termios old_mode;
  bool terminal = tcgetattr(STDIN_FILENO, &old_mode) == 0;
  if (terminal) {
    fputs(prompt, stderr);
    fflush(stderr);
    termios quiet = old_mode;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // TCSAFLUSH also drops anything typed before the echo went off.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  bool ok = ReadLine(line);
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_mode);
    fputs("\n", stderr);
  }
  return ok;
}

}  // namespace

int SetWebPassword(const char* user) {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // The name becomes a settings key, so it is checked first. An unknown account can return 0 with
  // `found` null, hence both tests.
  if (!IsValidSettingName(user) || getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    fprintf(stderr, "nimbard: %s is not a local account\n", user);
    return 2;
  }
  // Tests the number, not the name, so any account with uid 0 is refused.
  if (found->pw_uid == 0) {
    fprintf(stderr, "nimbard: root cannot log in to the web panel; choose an administrator's own account\n");
    return 2;
  }
  std::string password, again;
  bool terminal = isatty(STDIN_FILENO);
  if (!ReadHidden("Web panel password: ", &password) || (terminal && !ReadHidden("Again: ", &again))) {
    fprintf(stderr, "nimbard: no password read\n");
    return 2;
  }
  if (terminal && password != again) {
    fprintf(stderr, "nimbard: the passwords differ; nothing changed\n");
    return 2;
  }
  if (password.size() < 8) {
    fprintf(stderr, "nimbard: a password needs at least 8 characters; nothing changed\n");
    return 2;
  }
  std::string hash = HashPassword(password);
  if (hash.empty() || !WriteSetting("WebLogins", user, hash.c_str())) {
    fprintf(stderr, "nimbard: the settings file %s cannot be written\n",
            SettingsFilePath(SettingsScope::kMachine).c_str());
    return 1;
  }
  printf("Web panel password of %s set.\n", user);
  return 0;
}
