// Outputs checked apart from the inputs and from each other: by spelling, by
// hard and symbolic links, and with the pair a refusal names and the order in
// which refusals are found; devices never refused, a directory always.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "outputs/same_file.h"
#include "fault_injection.h"
#include "test_support.h"

namespace quilvane {
namespace {

enum class Refusal { None, Directory, SameAsInput, SameOutputs };

TEST(OutputsApart, EveryClashIsRefusedNamingTheFirstPairFound) {
  test_support::TempDir dir("outputs_apart");
  for (const char* name : {"a", "b", "in.bam", "other.bam"}) test_support::write_text_file(dir.file(name), name);
  std::filesystem::create_hard_link(dir.file("a"), dir.file("a_hard"));
  std::filesystem::create_hard_link(dir.file("in.bam"), dir.file("in_hard.bam"));
  std::filesystem::create_symlink(dir.file("a"), dir.file("a_link"));
  std::filesystem::create_symlink("/dev/null", dir.file("null_link"));
  std::filesystem::create_directory(dir.file("folder"));
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  const auto path = [&](const std::string& name) { return name.starts_with('/') ? name : dir.file(name); };

  const struct {
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
    Refusal refusal;
    std::string first;   // the output, or the earlier of two outputs
    std::string second;  // the input, or the later output
  } cases[] = {
      {{"new.tsv", "b", "a"}, {"in.bam", "other.bam", "missing.bam"}, Refusal::None, "", ""},
      {{"new.tsv", "new.tsv"}, {}, Refusal::SameOutputs, "new.tsv", "new.tsv"},
      {{"new.tsv", "folder/../new.tsv"}, {}, Refusal::SameOutputs, "new.tsv", "folder/../new.tsv"},
      {{"b", "a", "a_hard"}, {}, Refusal::SameOutputs, "a", "a_hard"},
      {{"a", "b", "a_link"}, {}, Refusal::SameOutputs, "a", "a_link"},
      // The first output that clashes decides, with the first of what it meets.
      {{"a", "b", "a_link", "a_hard"}, {}, Refusal::SameOutputs, "a", "a_link"},
      {{"a", "a_link", "b", "in.bam"}, {"in.bam"}, Refusal::SameOutputs, "a", "a_link"},
      {{"b", "in.bam"}, {"other.bam", "in.bam"}, Refusal::SameAsInput, "in.bam", "in.bam"},
      {{"in_hard.bam"}, {"other.bam", "in.bam", "in_hard.bam"}, Refusal::SameAsInput, "in_hard.bam", "in.bam"},
      {{"a_link"}, {"a_hard"}, Refusal::SameAsInput, "a_link", "a_hard"},
      {{"new.tsv"}, {"new.tsv"}, Refusal::SameAsInput, "new.tsv", "new.tsv"},
      // Devices and pipes take any number of writers: never refused, even as inputs.
      {{"/dev/null", "/dev/null", "null_link", "pipe", "pipe"}, {"/dev/null", "pipe"}, Refusal::None, "", ""},
      // A directory is refused before any clash, wherever it stands.
      {{"a", "a_hard", "folder"}, {"a"}, Refusal::Directory, "folder", ""},
      {{"/dev/null", dir.path()}, {}, Refusal::Directory, dir.path(), ""},
  };
  for (const auto& [outputs, inputs, refusal, first, second] : cases) {
    std::vector<std::string> output_paths;
    std::vector<std::string> input_paths;
    for (const std::string& name : outputs) output_paths.push_back(path(name));
    for (const std::string& name : inputs) input_paths.push_back(path(name));
    const auto checked = check_outputs_apart(output_paths, input_paths);
    const std::string where = "outputs " + testing::PrintToString(outputs) + " inputs " + testing::PrintToString(inputs);
    if (refusal == Refusal::None) {
      EXPECT_TRUE(checked.ok()) << where << ": " << format_core_error(checked.error());
      continue;
    }
    ASSERT_FALSE(checked.ok()) << where;
    std::string expected;
    if (refusal == Refusal::Directory) expected = "the output " + path(first) + " is a directory";
    if (refusal == Refusal::SameAsInput)
      expected = "the output " + path(first) + " is the same file as the input " + path(second);
    if (refusal == Refusal::SameOutputs)
      expected = "the outputs " + path(first) + " and " + path(second) + " are the same file";
    EXPECT_EQ(checked.error().kind, ErrorKind::Configuration) << where;
    EXPECT_EQ(checked.error().text, expected) << where;
  }
}

TEST(OutputsApart, AClashAtTheEndOfManyOutputsIsFound) {
  test_support::TempDir dir("outputs_apart_many");
  std::vector<std::string> outputs;
  for (int i = 0; i < 5000; ++i) outputs.push_back(dir.file("sample/cell" + std::to_string(i) + "_tss.bed"));
  std::vector<std::string> inputs = {dir.file("whitelist.csv")};
  EXPECT_TRUE(check_outputs_apart(outputs, inputs).ok());
  outputs.push_back(dir.file("sample/../sample/cell2500_tss.bed"));
  const auto checked = check_outputs_apart(outputs, inputs);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().text, "the outputs " + outputs[2500] + " and " + outputs.back() + " are the same file");
}

TEST(OutputsApart, EachOutputIsJudgedOnItsOneResolution) {
  // The output's name is missing when it is resolved; user 65534, whose
  // folder it lies in, then links it to the step's input. The check stands
  // on what it resolved, not on a second look by name through that link;
  // the next check refuses the link, naming its owner.
  test_support::TempDir dir("outputs_apart");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string theirs = dir.file("theirs");
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const std::string input = dir.file("in.tsv");
  test_support::write_text_file(input, "in\n");
  const std::string output = theirs + "/o.tsv";
  bool planted = false;
  Result<CheckedOutputs> checked = CheckedOutputs();
  {
    fault_injection::Scoped faults(
        [&](fault_injection::Call call, const std::string& from, const std::string&) {
          if (call != fault_injection::Call::Stat || from != output || planted) return 0;
          planted = true;
          const pid_t child = ::fork();
          if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            ::_exit(::symlink(input.c_str(), output.c_str()) == 0 ? 0 : 1);
          }
          ::waitpid(child, nullptr, 0);
          return 0;
        },
        {}, true);
    checked = check_outputs_apart(std::vector<std::string>{output}, std::vector<std::string>{input});
  }
  EXPECT_TRUE(checked.ok()) << format_core_error(checked.error());
  ::unlink(output.c_str());
  ASSERT_EQ(::symlink(input.c_str(), output.c_str()), 0);
  ASSERT_EQ(::lchown(output.c_str(), 65534, 65534), 0);
  const auto refused = check_outputs_apart(std::vector<std::string>{output}, std::vector<std::string>{input});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Configuration);
  EXPECT_EQ(refused.error().text.rfind(output + ": a symbolic link of user nobody (uid 65534)", 0), 0u)
      << refused.error().text;
}

}  // namespace
}  // namespace quilvane
