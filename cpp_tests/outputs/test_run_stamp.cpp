// The run stamp as read back: the identifier alone compared between the
// results and the cluster directory, the side outputs a run named as its own,
// and a stamp of the older one-line form, which names none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "outputs/run_stamp.h"
#include "test_support.h"

namespace quilvane {
namespace {

using test_support::TempDir;
using test_support::write_text_file;

constexpr const char* kIdentifier = "20261215T042834Z-0123456789abcdef0123456789abcdef";

struct StampCase {
  const char* name;
  std::string text;
  std::vector<std::string> side_outputs;
};

TEST(RunStamp, ReadsTheIdentifierAndTheSideOutputsItNames) {
  const std::string id = kIdentifier;
  const StampCase cases[] = {
      {"one line, as stamps were", id + "\n", {}},
      {"one line without its line feed", id, {}},
      {"a carriage return and blanks after the identifier", id + " \r\n", {}},
      {"side outputs", id + "\nside_output\tres_junction_hmm.json\nside_output\tres_TSS_TES_Clusters\n",
       {"res_junction_hmm.json", "res_TSS_TES_Clusters"}},
      {"the last without its line feed", id + "\nside_output\tres_junction_groups.tsv",
       {"res_junction_groups.tsv"}},
      {"a name's own blanks kept", id + "\nside_output\tres run_junction_hmm.json \n", {"res run_junction_hmm.json "}},
      {"other lines and empty names ignored", id + "\nsomething else\nside_output\t\nside_output res.tsv\n\n", {}},
  };
  for (const StampCase& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir("quilvane_stamp");
    write_text_file(dir.file(kRunStampFile), test.text);
    const Result<std::optional<RunStamp>> stamp = read_run_stamp_record(dir.path());
    ASSERT_TRUE(stamp.ok()) << format_core_error(stamp.error());
    ASSERT_TRUE(stamp.value().has_value());
    EXPECT_EQ(stamp.value()->identifier, id);
    EXPECT_EQ(stamp.value()->side_outputs, test.side_outputs);
    const Result<std::optional<std::string>> identifier = read_run_stamp(dir.path());
    ASSERT_TRUE(identifier.ok());
    EXPECT_EQ(identifier.value(), std::optional<std::string>(id));
  }
}

TEST(RunStamp, WritesTheSideOutputsALineCanHold) {
  TempDir dir("quilvane_stamp");
  const std::vector<std::string> names = {"res_junction_hmm.json", "broken\nname_junction_groups.tsv",
                                          "res_TSS_TES_Clusters"};
  ASSERT_TRUE(write_run_stamp(dir.path(), kIdentifier, names).ok());
  std::ifstream file(dir.file(kRunStampFile));
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), std::string(kIdentifier) +
                            "\nside_output\tres_junction_hmm.json\nside_output\tres_TSS_TES_Clusters\n");
  const Result<std::optional<RunStamp>> stamp = read_run_stamp_record(dir.path());
  ASSERT_TRUE(stamp.ok() && stamp.value());
  EXPECT_EQ(stamp.value()->side_outputs, (std::vector<std::string>{"res_junction_hmm.json", "res_TSS_TES_Clusters"}));

  // No stamp: none to read, which is not an error.
  TempDir empty("quilvane_stamp");
  const Result<std::optional<RunStamp>> none = read_run_stamp_record(empty.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
}

TEST(RunStamp, OnlyTheCallersOwnStampIsARecordOfWhatItsRunsWrote) {
  // Another user's stamp in the results (their folder, or a shared one)
  // names side outputs for the caller's run to remove: it is no record,
  // as a link to a stamp is none; its identifier is still read to compare.
  const std::string text = std::string(kIdentifier) + "\nside_output\tr_junction_hmm.json\n";
  struct Case {
    const char* name;
    bool another_user;
    bool link;
  };
  for (const Case& test : {Case{"the caller's own", false, false}, Case{"another user's", true, false},
                           Case{"a link to the caller's own", false, true}}) {
    SCOPED_TRACE(test.name);
    TempDir dir("quilvane_stamp");
    const std::string stamp_path = dir.file(kRunStampFile);
    if (test.link) {
      write_text_file(dir.file("elsewhere"), text);
      ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), stamp_path.c_str()), 0);
    } else {
      write_text_file(stamp_path, text);
    }
    if (test.another_user) ASSERT_EQ(::chown(stamp_path.c_str(), 65534, 65534), 0);
    const Result<std::optional<RunStamp>> record = read_run_stamp_record(dir.path());
    ASSERT_TRUE(record.ok());
    if (!test.another_user && !test.link) {
      ASSERT_TRUE(record.value().has_value());
      EXPECT_EQ(record.value()->side_outputs, std::vector<std::string>{"r_junction_hmm.json"});
    } else {
      EXPECT_FALSE(record.value().has_value());
    }
    const Result<std::optional<std::string>> identifier = read_run_stamp(dir.path());
    if (test.link) {
      ASSERT_FALSE(identifier.ok());
      EXPECT_EQ(identifier.error().kind, ErrorKind::NotRegularFile);
      continue;
    }
    ASSERT_TRUE(identifier.ok());
    EXPECT_EQ(identifier.value(), std::optional<std::string>(kIdentifier));
  }
}

TEST(RunStamp, ALinkOrAPipeAtTheStampsNameIsRefusedByNameUnread) {
  // Whoever may write the directory can put either there: a link to another
  // run's stamp must not pass for this directory's, and a pipe with no
  // writer must not hold the call.
  struct Case {
    const char* name;
    const char* kind;
    std::function<void(const std::string& dir, const std::string& stamp)> lay_out;
  };
  const Case cases[] = {
      {"a link to a stamp", "a symbolic link",
       [](const std::string& dir, const std::string& stamp) {
         write_text_file(dir + "/elsewhere", std::string(kIdentifier) + "\n");
         ASSERT_EQ(::symlink("elsewhere", stamp.c_str()), 0);
       }},
      {"a link to a pipe", "a symbolic link",
       [](const std::string& dir, const std::string& stamp) {
         ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
         ASSERT_EQ(::symlink("pipe", stamp.c_str()), 0);
       }},
      {"a link to nothing", "a symbolic link",
       [](const std::string&, const std::string& stamp) { ASSERT_EQ(::symlink("missing", stamp.c_str()), 0); }},
      {"a pipe", "a named pipe",
       [](const std::string&, const std::string& stamp) { ASSERT_EQ(::mkfifo(stamp.c_str(), 0600), 0); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir("quilvane_stamp");
    const std::string stamp_path = dir.file(kRunStampFile);
    test.lay_out(dir.path(), stamp_path);
    const Result<std::optional<std::string>> identifier = read_run_stamp(dir.path());
    ASSERT_FALSE(identifier.ok());
    EXPECT_EQ(identifier.error().kind, ErrorKind::NotRegularFile);
    EXPECT_EQ(identifier.error().text, stamp_path + ": not a regular file (" + test.kind + ")");
    // Never a record either.
    const Result<std::optional<RunStamp>> record = read_run_stamp_record(dir.path());
    ASSERT_TRUE(record.ok());
    EXPECT_FALSE(record.value().has_value());
  }
}

}  // namespace
}  // namespace quilvane
