// The log viewer, log printing and the statistics dialog against a real
// nimbard: file list, rows and icons, pagination into a PDF, copies, the
// line limit, the server stream being closed, and the counters.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPageLayout>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "panel/log_print.h"
#include "panel/log_viewer.h"
#include "panel/main_window.h"
#include "panel/statistics_dialog.h"
#include "tests/panel/panel_fixture.h"

namespace {

const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 7 3600 600 86400 60\n"
    "@\t3600\tNS\tns1\n"
    "@\t3600\tMX\t10\tmail\n"
    "ns1\t3600\tA\t127.0.0.1\n"
    "mail\t3600\tA\t192.168.0.7\n"
    "www\t3600\tA\t192.168.0.5\n"
    "v6\t3600\tAAAA\t2001:db8::5\n"
    "_sip._tcp\t3600\tSRV\t1 2 443 srv.home.lan.\n";

// How many open descriptors of all processes (the server) refer to the file.
int OpenCount(const std::string& path) {
  // Resolves the links in /proc/<pid>/fd and compares them with the path as text, so the path must
  // be absolute and free of symbolic links. If /proc cannot be read the result is -1, which
  // matches none of the expected counts.
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  int count = 0;
  while (dirent* p = readdir(proc)) {
    // Process directories start with a digit; the other entries of /proc are skipped.
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    // A process may have ended since it was listed, or may belong to another user. Its descriptors
    // are then left out of the count.
    if (fds == nullptr) continue;
    while (dirent* f = readdir(fds)) {
      char target[4096];
      // readlink adds no terminator, so the string is built from the returned length. Entries that
      // are no links, such as the dot directories, give -1 and drop out.
      ssize_t n = readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) count++;
    }
    closedir(fds);
  }
  closedir(proc);
  return count;
}

std::string NumberedLines(int count) {
  std::string text;
  char line[64];
  for (int i = 1; i <= count; i++) {
    snprintf(line, sizeof line, "log line %05d\n", i);
    text += line;
  }
  return text;
}

// The text lines of each page of a PDF, rebuilt from the word boxes: the
// PDF holds no blank glyphs, and the print font is fixed-pitch, so the
// blanks between words follow from the gaps. A word whose box leaves the
// page is a failure: part of it would be lost on paper.
std::vector<std::vector<std::string>> PdfPages(const std::string& pdf) {
  // The path goes to the shell in single quotes and so must not contain one itself. The parser
  // below expects each page or word element on its own line of the output.
  CommandResult r = RunCommandLine("pdftotext -bbox '" + pdf + "' -");
  struct Word {
    double x_min, y_min, x_max;
    std::string text;
  };
  std::vector<std::vector<Word>> words;
  static const std::regex kPage(R"re(<page width="([0-9.]+)" height="([0-9.]+)">)re");
  // Boxes above or left of the page have negative coordinates.
  static const std::regex kWord(
      R"re(<word xMin="(-?[0-9.]+)" yMin="(-?[0-9.]+)" xMax="(-?[0-9.]+)" yMax="(-?[0-9.]+)">(.*)</word>)re");
  // The PDF's font ascent and Qt's differ by rounding: thousandths of a point.
  constexpr double kSlack = 0.05;
  double width = 0, height = 0;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // A page element opens a new word list and sets the size against which the following boxes are
    // checked.
    if (std::regex_search(line, m, kPage)) {
      words.emplace_back();
      width = std::stod(m[1]);
      height = std::stod(m[2]);
    } else if (!words.empty() && std::regex_search(line, m, kWord)) {
      const Word w{std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), m[5]};
      const double y_max = std::stod(m[4]);
      if (w.x_min < -kSlack || w.y_min < -kSlack || w.x_max > width + kSlack || y_max > height + kSlack)
        ADD_FAILURE() << "\"" << w.text << "\" on page " << words.size() << " leaves the " << width << " x " << height
                      << " page: " << w.x_min << "," << w.y_min << " to " << w.x_max << "," << y_max;
      words.back().push_back(w);
    } else {
      // A word that the pattern cannot read would otherwise vanish from the rebuilt text without a
      // trace.
      EXPECT_EQ(line.find("<word "), std::string::npos) << "unread word box: " << line;
    }
  }
  std::vector<std::vector<std::string>> pages;
  for (std::vector<Word>& page : words) {
    // Puts the words in reading order. Tops within half a point count as one line: words at y
    // 100.0 and 100.3 are ordered by x, while one at 112 comes after both.
    std::stable_sort(page.begin(), page.end(), [](const Word& a, const Word& b) {
      return a.y_min + 0.5 < b.y_min || (std::abs(a.y_min - b.y_min) <= 0.5 && a.x_min < b.x_min);
    });
    std::vector<std::string> lines;
    for (size_t i = 0; i < page.size(); i++) {
      const Word& w = page[i];
      // Starts a new line when the top moves by more than half a point. Blanks in front of a
      // line's first word are not rebuilt.
      if (i == 0 || std::abs(w.y_min - page[i - 1].y_min) > 0.5) {
        lines.push_back(w.text);
        continue;
      }
      const Word& before = page[i - 1];
      // The width of one character, taken from the word before. If 5 characters span 30 points,
      // each takes 6, and a gap of 12 points becomes two blanks. The length is in bytes, so this
      // holds for ASCII text.
      const double advance = (before.x_max - before.x_min) / static_cast<double>(before.text.size());
      lines.back() += std::string(static_cast<size_t>(std::lround((w.x_min - before.x_max) / advance)), ' ') + w.text;
    }
    pages.push_back(lines);
  }
  return pages;
}

// Builds a page as PdfPages returns it: the header, then the numbered lines without line feeds.
// Both ends are included, so 61 to 100 gives 41 entries.
std::vector<std::string> Expected(const std::string& header, int first, int last) {
  std::vector<std::string> out{header};
  char line[64];
  for (int i = first; i <= last; i++) {
    snprintf(line, sizeof line, "log line %05d", i);
    out.push_back(line);
  }
  return out;
}

// A PDF printer whose printable height holds `lines` line heights of the
// print font (72 dpi so that points are pixels; no margins).
std::unique_ptr<QPrinter> PdfPrinter(const std::string& path, int lines) {
  auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
  printer->setOutputFormat(QPrinter::PdfFormat);
  printer->setOutputFileName(QString::fromStdString(path));
  // Must be set before the font is measured, because QFontMetrics works at the resolution of the
  // device it is given.
  printer->setResolution(72);
  // With a line height of 14, for example, 62 lines make a page 62 * 14 + 7 = 875 points high.
  // ExactMatch keeps Qt from replacing that with a standard paper size close to it.
  const int h = QFontMetrics(LogPrintFont(), printer.get()).lineSpacing();
  // Half a line more keeps rounding of the page size from costing a line.
  printer->setPageSize(QPageSize(QSizeF(400, lines * h + h / 2), QPageSize::Point, QString(), QPageSize::ExactMatch));
  printer->setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);
  return printer;
}

// Reads the kind number kept under Qt::UserRole in column 0, since a drawn icon cannot be compared
// directly: 0 is a query, 2 a failure, 1 anything else.
std::vector<int> Icons(QTreeWidget* table) {
  std::vector<int> out;
  for (int i = 0; i < table->topLevelItemCount(); i++)
    out.push_back(table->topLevelItem(i)->data(0, Qt::UserRole).toInt());
  return out;
}

// The name is built from two-digit year, month and, for daily files, day: 7 March 2026 gives
// dns260307.log or dns2603.log.
TEST(LogFileNameTest, DailyAndMonthlyNames) {
  struct Case {
    int year, month, day;
    bool daily;
    const char* name;
  } cases[] = {
      {2026, 12, 15, true, "dns261215.log"}, {2026, 12, 15, false, "dns2612.log"}, {2026, 3, 7, true, "dns260307.log"},
      {2026, 3, 7, false, "dns2603.log"},    {2030, 1, 1, true, "dns300101.log"},
  };
  for (const Case& c : cases) {
    tm local = {};
    local.tm_year = c.year - 1900;
    local.tm_mon = c.month - 1;
    local.tm_mday = c.day;
    // One minute before local midnight, the UTC date west of Greenwich is already the next day, so
    // a name made from UTC would show up there.
    local.tm_hour = 23;
    local.tm_min = 59;
    // Lets mktime find out whether daylight saving applies. A fixed 0 would move a summer time
    // forward an hour, past midnight into the next day.
    local.tm_isdst = -1;
    EXPECT_EQ(LogFileName(mktime(&local), c.daily).toStdString(), c.name) << c.year << "-" << c.month << "-" << c.day;
  }
}

// The columns sit at fixed places: 10 characters of date, a blank, 8 of time, a blank, then the
// operation. The minimum length of 20 includes the line feed. For the icon, "failed " is decisive
// before the query test, and whatever matches neither gets 1.
TEST(ParseLogLineTest, SkipsShortLinesPicksIconsAndCutsColumns) {
  struct Case {
    const char* line;
    bool shown;
    int icon;
    const char* date;
    const char* time;
    const char* operation;
  } cases[] = {
      // 19 characters with the line feed: too short.
      {"2026-03-07 12:00:0\n", false, 0, "", "", ""},
      {"", false, 0, "", "", ""},
      // 20 with the line feed: shown, nothing to operate on.
      {"2026-03-07 12:00:00\n", true, 1, "2026-03-07", "12:00:00", ""},
      {"2026-03-07 12:00:00 query (127.0.0.1 udp) www.home.lan IN A\n", true, 0, "2026-03-07", "12:00:00",
       "query (127.0.0.1 udp) www.home.lan IN A"},
      {"2026-03-07 12:00:01 Query from elsewhere\n", true, 0, "2026-03-07", "12:00:01", "Query from elsewhere"},
      // "failed " wins even on a query line.
      {"2026-03-07 12:00:02 query (10.0.0.1 tcp) failed x.lan IN A\n", true, 2, "2026-03-07", "12:00:02",
       "query (10.0.0.1 tcp) failed x.lan IN A"},
      {"2026-03-07 12:00:03 connect failed to 10.0.0.9\n", true, 2, "2026-03-07", "12:00:03",
       "connect failed to 10.0.0.9"},
      // Without the blank it is no failure.
      {"2026-03-07 12:00:04 forwarding failed\n", true, 1, "2026-03-07", "12:00:04", "forwarding failed"},
      {"2026-03-07 12:00:05 Veltrin DNS Server 2.0.18\n", true, 1, "2026-03-07", "12:00:05",
       "Veltrin DNS Server 2.0.18"},
      // A line cut at the server's length limit has no line feed to lose.
      {"2026-03-07 12:00:06 cut", true, 1, "2026-03-07", "12:00:06", "cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<LogRow> row = ParseLogLine(c.line);
    ASSERT_EQ(row.has_value(), c.shown);
    // A skipped line has no columns to compare, and an empty optional must not be dereferenced.
    if (!row) continue;
    EXPECT_EQ(row->icon, c.icon);
    EXPECT_EQ(row->date.toStdString(), c.date);
    EXPECT_EQ(row->time.toStdString(), c.time);
    EXPECT_EQ(row->operation.toStdString(), c.operation);
  }
}

TEST(LogLineIconTest, ThreeDistinctDrawnIcons) {
  QImage images[3];
  for (int kind = 0; kind < 3; kind++) {
    QIcon icon = LogLineIcon(kind);
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.availableSizes().size(), 2);
    // QIcon has no comparison of its own, so the icons are rendered at 16 by 16 and compared as
    // pixels.
    images[kind] = icon.pixmap(16, 16).toImage();
  }
  EXPECT_NE(images[0], images[1]);
  EXPECT_NE(images[0], images[2]);
  EXPECT_NE(images[1], images[2]);
}

// Offers two ways to run nimbard: the inherited StartServer, which fills server_, and
// StartService, which fills config_ and makes the server write a real log file. Each test starts
// the one it needs, after it has written its log files into dir_.
class LogViewerTest : public PanelServerTest {
 protected:
  // The zone has to be on disk before a test starts its server, so it is written here, once the
  // base fixture is set up.
  void SetUp() override {
    PanelServerTest::SetUp();
    WriteTextFile(dir_.File("name.db"), kZone);
  }
  // Undoes things in reverse: first the service, which runs in the fixture's directory, then the
  // window, and the base fixture last.
  void TearDown() override {
    StopService();
    window_.reset();
    PanelServerTest::TearDown();
  }

  // nimbard as the service runs it: only without "-debug" does it write
  // its log file into LogDir rather than to the console.
  void StartService(const std::string& settings) {
    // Drops a connection to an earlier server, so that later requests go to the one started here,
    // whose control path is put into VELTRIN_PIPE below.
    CloseServerConnection();
    config_ = std::make_unique<ServerProcess>(dir_, settings);
    // A failed ASSERT leaves just this helper, not the test, so the caller has to check
    // HasFatalFailure before it goes on.
    ASSERT_TRUE(config_->Start({}, false));
    pipe_ = std::make_unique<ScopedEnv>("VELTRIN_PIPE", config_->ControlPath());
  }
  void StopService() {
    if (config_) config_->Stop();
  }
  // A single try keeps a slow answer from being asked for again, which would add a second query
  // line to the log. A silent server costs three seconds.
  CommandResult ServiceDig(const std::string& args) { return config_->Dig("+tries=1 +time=3 " + args); }
  // Creates the main window on first use, for tests that read its bottom bar. The fixture keeps
  // ownership and frees it in TearDown.
  MainWindow* Window() {
    if (!window_) window_ = std::make_unique<MainWindow>();
    return window_.get();
  }

  std::unique_ptr<ServerProcess> config_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(LogViewerTest, ListsTodaysServerLogPreselectedAndShowsItsLines) {
  // A directory that matches the pattern is no file to show.
  ASSERT_EQ(mkdir(dir_.File("dnsX.log").c_str(), 0755), 0);
  WriteTextFile(dir_.File("dns990101.log"), "1999-01-01 00:00:00 old line\n");
  StartService("Domain=home.lan\nLog=1\nCreateLog=1\n");
  ASSERT_FALSE(HasFatalFailure());
  // The queries must be answered before the dialog is built, because it loads today's file in its
  // constructor.
  ASSERT_NE(ServiceDig("www.home.lan A").output.find("192.168.0.5"), std::string::npos);
  ServiceDig("home.lan MX");
  ServiceDig("v6.home.lan AAAA");

  const QString today = LogFileName(time(nullptr), true);
  ASSERT_TRUE(FileExists(dir_.File(today.toStdString())));
  LogViewerDialog dialog;
  QStringList names;
  for (int i = 0; i < dialog.files()->count(); i++) names << dialog.files()->itemText(i);
  // The order in the drop-down is not part of the check. Sorted, a current name such as dns26...
  // stands before dns990101.log, and dnsX.log must not appear.
  names.sort();
  EXPECT_EQ(names.join(",").toStdString(), today.toStdString() + ",dns990101.log");
  EXPECT_EQ(dialog.files()->currentText(), today);
  EXPECT_EQ(dialog.objectName(), "113");
  EXPECT_EQ(dialog.findChild<QLabel*>("1070")->text(), "File:");
  EXPECT_EQ(dialog.findChild<QPushButton*>("1068")->text(), "&Print");
  EXPECT_TRUE(dialog.findChild<QStatusBar*>("1004")->isSizeGripEnabled());
  QTreeWidget* table = dialog.table();
  EXPECT_EQ(table->objectName(), "1069");
  EXPECT_EQ(table->headerItem()->text(1), "Date");
  EXPECT_EQ(table->headerItem()->text(2), "Time");
  EXPECT_EQ(table->headerItem()->text(3), "Operation");

  // The server's own lines: start-up (icon 1) and one query line per dig (icon 0).
  char date[16];
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  // The same layout as the first 10 characters of a log line, so it can be compared with the date
  // column as it is.
  strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::vector<std::string> queries;
  bool startup = false;
  for (int i = 0; i < table->topLevelItemCount(); i++) {
    QTreeWidgetItem* item = table->topLevelItem(i);
    const std::string operation = item->text(3).toStdString();
    // Column 0 carries the icon alone; its kind is read from the user role below.
    EXPECT_EQ(item->text(0), "");
    EXPECT_EQ(item->text(1).toStdString(), date);
    EXPECT_EQ(item->text(2).size(), 8);
    EXPECT_EQ(item->text(2)[2], ':');
    EXPECT_FALSE(operation.empty() || operation.back() == '\n' || operation.front() == ' ') << operation;
    const int icon = item->data(0, Qt::UserRole).toInt();
    if (operation.rfind("query (", 0) == 0) {
      EXPECT_EQ(icon, 0) << operation;
      queries.push_back(operation);
    } else {
      // The server may write other lines of its own, so their icon is derived from the text by the
      // same rule ParseLogLine follows.
      EXPECT_EQ(icon, operation.find("failed ") != std::string::npos ? 2 : 1) << operation;
    }
    if (operation == "Veltrin DNS Server 2.0.18") startup = true;
  }
  EXPECT_TRUE(startup);
  // Exactly one line per dig, and the ASSERT keeps the indexing below within bounds.
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[0], "query (127.0.0.1 udp) www.home.lan IN A");
  EXPECT_EQ(queries[1], "query (127.0.0.1 udp) home.lan IN MX");
  EXPECT_EQ(queries[2], "query (127.0.0.1 udp) v6.home.lan IN AAAA");

  // Another file, chosen in the drop-down, replaces the rows.
  dialog.files()->setCurrentIndex(dialog.files()->findText("dns990101.log"));
  // No event loop runs between the choice and this check, so the rows must be loaded within the
  // index change itself.
  ASSERT_EQ(table->topLevelItemCount(), 1);
  EXPECT_EQ(table->topLevelItem(0)->text(3), "old line");
  // The streams went back to the server.
  // the server keeps only its own log stream
  EXPECT_EQ(OpenCount(dir_.File(today.toStdString())), 1);
  EXPECT_EQ(OpenCount(dir_.File("dns990101.log")), 0);
}

TEST_F(LogViewerTest, HandWrittenFileSkipsShortLinesAndMarksKinds) {
  WriteTextFile(dir_.File("dns990101.log"),
                "short line\n"
                "2026-03-07 12:00:01 connect failed to 10.0.0.9\n"
                "2026-03-07 12:00:02 query (10.0.0.1 udp) pc.home.lan IN A\n"
                "2026-03-07 12:00:0\n"
                "2026-03-07 12:00:03 Zone loaded\n");
  WriteTextFile(dir_.File("dns990102.log"), "2026-03-08 00:00:00 other file\n");
  // With CreateLog=0 the panel looks for the monthly name, which neither of the two daily files
  // has.
  StartServer("Domain=home.lan\nCreateLog=0\n");
  LogViewerDialog dialog;
  // Today's monthly file does not exist: nothing shown, the first file selected.
  EXPECT_EQ(dialog.table()->topLevelItemCount(), 0);
  EXPECT_EQ(dialog.files()->count(), 2);
  EXPECT_EQ(dialog.files()->currentIndex(), 0);
  // Setting the index that is already current emits no signal. Choosing both names in turn makes
  // sure that the change to dns990101.log is a real one, whichever file comes first in the list.
  for (const char* name : {"dns990102.log", "dns990101.log"})
    dialog.files()->setCurrentIndex(dialog.files()->findText(name));
  QTreeWidget* table = dialog.table();
  // Two of the five lines are under 20 characters and are left out; the others keep the order of
  // the file.
  ASSERT_EQ(table->topLevelItemCount(), 3);
  EXPECT_EQ(Icons(table), (std::vector<int>{2, 0, 1}));
  QTreeWidgetItem* query = table->topLevelItem(1);
  EXPECT_EQ(query->text(1), "2026-03-07");
  EXPECT_EQ(query->text(2), "12:00:02");
  EXPECT_EQ(query->text(3), "query (10.0.0.1 udp) pc.home.lan IN A");
  EXPECT_EQ(table->topLevelItem(2)->text(3), "Zone loaded");
}

TEST_F(LogViewerTest, WithoutServerOnlyTodaysNameAndControlError) {
  StartServer("Domain=home.lan\n");
  // The window is built while the server still runs, so the message checked at the end comes from
  // what happens after the stop.
  Window();
  server_->Stop();
  CloseServerConnection();
  // Selects daily names; the dialog then offers today's name although no server can list its
  // files.
  Panel.settings.CreateLog = 1;
  LogViewerDialog dialog;
  ASSERT_EQ(dialog.files()->count(), 1);
  EXPECT_EQ(dialog.files()->itemText(0), LogFileName(time(nullptr), true));
  EXPECT_EQ(dialog.table()->topLevelItemCount(), 0);
  EXPECT_EQ(window_->bottom_bar()->text().toStdString(), "DNS Server service not active");
}

TEST_F(LogViewerTest, PrintsHundredLinesOnTwoPagesAndClosesTheStream) {
  WriteTextFile(dir_.File("dns990101.log"), NumberedLines(100));
  StartServer("Domain=home.lan\n");
  const std::string pdf = dir_.File("out.pdf");
  auto printer = PdfPrinter(pdf, 62);
  // Makes sure that rounding of the page size has not cost a line, since the page breaks below
  // depend on exactly 62.
  ASSERT_EQ(printer->height() / QFontMetrics(LogPrintFont(), printer.get()).lineSpacing(), 62);
  // The header takes two of the 62 line heights, which leaves 60 for text: 100 lines fill one page
  // and put 40 on the second.
  EXPECT_EQ(PrintLogFile("dns990101.log", printer.get()), 100);
  printer.reset();
  auto pages = PdfPages(pdf);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0], Expected("dns990101.log  --  1", 1, 60));
  EXPECT_EQ(pages[1], Expected("dns990101.log  --  2", 61, 100));
  EXPECT_EQ(OpenCount(dir_.File("dns990101.log")), 0);
  // The count does see a stream the panel left open.
  const uint64_t stream = OpenServerLog("dns990101.log");
  // OpenServerLog reports failure as 0; any other value is the handle that CloseServerLog needs.
  ASSERT_NE(stream, 0u);
  EXPECT_EQ(OpenCount(dir_.File("dns990101.log")), 1);
  CloseServerLog(stream);
  EXPECT_EQ(OpenCount(dir_.File("dns990101.log")), 0);
}

// 70 lines make two pages, of 60 and 10 lines. Two copies come out as 1 2 1 2 when collated and as
// 1 1 2 2 when not.
TEST_F(LogViewerTest, CopiesComeFromTheOnePass) {
  WriteTextFile(dir_.File("dns990101.log"), NumberedLines(70));
  StartServer("Domain=home.lan\n");
  struct Case {
    bool collate;
    std::vector<std::string> headers;
  } cases[] = {
      {true, {"1", "2", "1", "2"}},
      {false, {"1", "1", "2", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collate);
    const std::string pdf = dir_.File(c.collate ? "collated.pdf" : "uncollated.pdf");
    auto printer = PdfPrinter(pdf, 62);
    printer->setCopyCount(2);
    printer->setCollateCopies(c.collate);
    // The PDF printer does not multiply pages itself, so the copies found in the file must come
    // from PrintLogFile.
    ASSERT_FALSE(printer->supportsMultipleCopies());
    // The result counts lines of the log, not of the output: 70, although two copies are printed.
    EXPECT_EQ(PrintLogFile("dns990101.log", printer.get()), 70);
    printer.reset();
    auto pages = PdfPages(pdf);
    ASSERT_EQ(pages.size(), c.headers.size());
    for (size_t i = 0; i < pages.size(); i++) {
      const bool first = c.headers[i] == "1";
      EXPECT_EQ(pages[i], Expected("dns990101.log  --  " + c.headers[i], first ? 1 : 61, first ? 60 : 70));
    }
  }
}

// The file has five lines more than kMaxPrintedLines. A page of 1002 line heights takes 1000 lines
// after the header, so 30000 lines fill 30 pages, the last from 29 * 1000 + 1 = 29001, and the
// surplus must not open page 31.
TEST_F(LogViewerTest, PrintingStopsAfterThirtyThousandLines) {
  WriteTextFile(dir_.File("dns990101.log"), NumberedLines(kMaxPrintedLines + 5));
  StartServer("Domain=home.lan\n");
  const std::string pdf = dir_.File("long.pdf");
  auto printer = PdfPrinter(pdf, 1002);
  EXPECT_EQ(PrintLogFile("dns990101.log", printer.get()), kMaxPrintedLines);
  printer.reset();
  auto pages = PdfPages(pdf);
  ASSERT_EQ(pages.size(), 30u);
  EXPECT_EQ(pages.back(), Expected("dns990101.log  --  30", 29001, 30000));
  EXPECT_EQ(OpenCount(dir_.File("dns990101.log")), 0);
}

TEST_F(LogViewerTest, FailedPrintJobsStillCloseTheStream) {
  WriteTextFile(dir_.File("dns990101.log"), NumberedLines(10));
  StartServer("Domain=home.lan\n");
  // The document cannot start: its output file cannot be created.
  auto printer = PdfPrinter(dir_.File("missing/out.pdf"), 62);
  // Here the log can be opened but the document cannot begin, and the stream must still go back to
  // the server.
  EXPECT_EQ(PrintLogFile("dns990101.log", printer.get()), 0);
  EXPECT_EQ(OpenCount(dir_.File("dns990101.log")), 0);
  // A file the server cannot open prints nothing at all.
  const std::string pdf = dir_.File("none.pdf");
  printer = PdfPrinter(pdf, 62);
  EXPECT_EQ(PrintLogFile("dns000000.log", printer.get()), 0);
  printer.reset();
  // An empty PDF would mean that the document was begun before the log was known to open.
  EXPECT_FALSE(FileExists(pdf));
}

TEST_F(LogViewerTest, PrintButtonAsksFirstAndCancelDoesNothing) {
  WriteTextFile(dir_.File("dns990101.log"), NumberedLines(3));
  StartServer("Domain=home.lan\n");
  LogViewerDialog dialog;
  bool asked = false;
  QTimer watch;
  // The click below does not return while the modal print dialog is open, so the timer answers
  // from inside that dialog's own event loop. It looks every 50 ms until the dialog is the active
  // one; without the reject the test would hang.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (auto* print = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget())) {
      watch.stop();
      asked = true;
      EXPECT_EQ(print->printer()->copyCount(), 1);
      EXPECT_TRUE(print->printer()->collateCopies());
      print->reject();
    }
  });
  watch.start(50);
  QTest::mouseClick(dialog.findChild<QPushButton*>("1068"), Qt::LeftButton);
  // The checks in the lambda run only if the dialog appeared, so its appearance has to be checked
  // too.
  EXPECT_TRUE(asked);
  EXPECT_EQ(OpenCount(dir_.File("dns990101.log")), 0);
}

TEST_F(LogViewerTest, StatisticsFollowTheServerAndFreezeWhenItStops) {
  StartServer("Domain=home.lan\n");
  Window();
  StatisticsDialog dialog;
  EXPECT_EQ(dialog.objectName(), "108");
  EXPECT_TRUE(dialog.findChildren<QPushButton*>().isEmpty());
  // Field → counter: A, NS, CNAME, MX, SRV, AXFR, PTR, AAAA, Queries.
  const int fields[] = {1023, 1024, 1025, 1026, 1028, 1027, 1073, 1137, 1045};
  for (int id : fields) {
    ASSERT_NE(dialog.Field(id), nullptr) << id;
    // The counters end in a blank, also at zero, which belongs to the compared text.
    EXPECT_EQ(dialog.Field(id)->text(), "0 ") << id;
    EXPECT_TRUE(dialog.Field(id)->alignment() & Qt::AlignRight) << id;
  }
  ASSERT_NE(server_->Dig("www.home.lan A").output.find("192.168.0.5"), std::string::npos);
  server_->Dig("mail.home.lan A");
  server_->Dig("home.lan NS");
  server_->Dig("home.lan MX");
  server_->Dig("_sip._tcp.home.lan SRV");
  server_->Dig("v6.home.lan AAAA");
  // Waits in the event loop so that the dialog's refresh can run; a plain sleep would leave the
  // old numbers standing.
  QTest::qWait(1100);
  // The two A queries count as 2, and the eight types add up to the total: 2 + 1 + 0 + 1 + 1 + 0 +
  // 0 + 1 = 6.
  const char* expected[] = {"2 ", "1 ", "0 ", "1 ", "1 ", "0 ", "0 ", "1 ", "6 "};
  for (size_t i = 0; i < std::size(fields); i++)
    EXPECT_EQ(dialog.Field(fields[i])->text().toStdString(), expected[i]) << fields[i];
  EXPECT_EQ(dialog.Field(1047)->text(), "6 ");  // answers
  EXPECT_EQ(dialog.Field(1050)->text(), "0 ");  // forwarded
  EXPECT_EQ(dialog.Field(1060)->text(), "0 ");  // updates

  server_->Stop();
  // Long enough for a refresh to meet the stopped server. It must keep the last numbers rather
  // than reset them, and report the error in the main window's bottom bar.
  QTest::qWait(1100);
  EXPECT_EQ(dialog.Field(1045)->text(), "6 ");
  EXPECT_EQ(dialog.Field(1023)->text(), "2 ");
  EXPECT_EQ(window_->bottom_bar()->text().toStdString(), "DNS Server service not active");

  dialog.show();
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  // Escape has to end the periodic refresh as well as hide the dialog, since the object lives on
  // until the end of the test.
  EXPECT_FALSE(dialog.Refreshing());
}

}  // namespace
