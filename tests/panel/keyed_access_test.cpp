// Access entries naming a TSIG key: the walk leaves them out, so the panels
// must keep them as the file holds them when they write the list back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/access_list_dialog.h"
#include "panel/access_reply.h"

namespace {

TEST(KeyedAccessValues, TellsKeyedEntriesApart) {
  struct Case {
    const char* value;
    bool keyed;
  } cases[] = {
      {"Z U,key=xfr-key", true},      {"U,192.168.1.0/24,key=xfr-key", true},
      {"U,10.0.0.1 , KEY=k", true},   {"Q Z U,*", false},
      {"Q,10.0.0.1-10.0.0.9", false}, {"key=x", false},  // no rights part: not an entry at all
      {"Q,keys.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsKeyedAccessValue(c.value), c.keyed) << c.value;
  EXPECT_EQ(KeyedAccessValues({"Q,*", "Z,key=a", "U,10.0.0.1", "U,10.0.0.2,key=b"}),
            (std::vector<std::string>{"Z,key=a", "U,10.0.0.2,key=b"}));
}

TEST(KeyedAccessValues, WritePlanKeepsThemBehindTheRows) {
  const AccessRowText q{"Q ", "*", ""};
  AccessWritePlan plan = PlanAccessWrite({q, q}, 4, {"Z U,key=xfr-key", "U,10.0.0.0/8,key=k"});
  ASSERT_EQ(plan.writes.size(), 4u);
  EXPECT_EQ(plan.writes[0].second, "Q ,*");
  EXPECT_EQ(plan.writes[2], (std::pair<std::string, std::string>{"2", "Z U,key=xfr-key"}));
  EXPECT_EQ(plan.writes[3], (std::pair<std::string, std::string>{"3", "U,10.0.0.0/8,key=k"}));
  EXPECT_EQ(plan.deletes, std::vector<std::string>{"4"});
}

}  // namespace
