/*
 * Checks how CompleteConfig turns a config parsed by ParseConfig into a working one. Out-of-range
 * numbers take defaults, unset folders get "$Path" placeholders and unset counts become one, while
 * explicit choices survive. The language is resolved and mailboxes are named after their keys.
 * Each case goes through completed, so parsing always runs before completion.
 */
#include "cli/startup.h"

#include <gtest/gtest.h>

namespace qmx::cli {
namespace {

// Parses the JSON, reports a parse failure tagged with the input, completes the config in place
// and hands the owned config back to the test.
std::unique_ptr<Config> completed(const std::string& json) {
  auto c = ParseConfig(json);
  EXPECT_TRUE(c) << json;
  CompleteConfig(**c);
  return std::move(*c);
}

TEST(CompleteConfig, FillsWorkingDefaults) {
  struct Case {
    const char* json;
    int port;
    int records;
  };
  // Ports 70000, 0 and -1 expect 9010 while 65535 stays. Records of 5 and 9 expect 1000 while 10
  // and 2000 stay, so 10 is the smallest count kept.
  const Case cases[] = {
      {R"({"http_config_port": 70000, "transfer_records": 5})", 9010, 1000},
      {R"({"http_config_port": 0, "transfer_records": 10})", 9010, 10},
      {R"({})", 9010, 1000},
      {R"({"http_config_port": 65535, "transfer_records": 9})", 65535, 1000},
      {R"({"http_config_port": -1, "transfer_records": 2000})", 9010, 2000},
  };
  for (const auto& c : cases) {
    auto config = completed(c.json);
    EXPECT_EQ(config->HTTPConfigPort, c.port) << c.json;
    EXPECT_EQ(config->TransferRecords, c.records) << c.json;
  }
  auto empty = completed("{}");
  EXPECT_EQ(empty->LogsFolder, "$Path/Logs");
  EXPECT_EQ(empty->TemporaryFolder, "$Path/Temp");
  EXPECT_EQ(empty->KeysFolder, "$Path/Keys");
  EXPECT_EQ(empty->Managers, 1);
  EXPECT_EQ(empty->TransferAgents, 1);
  EXPECT_EQ(empty->HTTPConfigAddress, "localhost");
  auto kept = completed(R"({"managers": 3, "transfer_agents": 7, "logs_folder": "/var/log/qmx",
                            "http_config_address": "0.0.0.0"})");
  EXPECT_EQ(kept->Managers, 3);
  EXPECT_EQ(kept->TransferAgents, 7);
  EXPECT_EQ(kept->LogsFolder, "/var/log/qmx");
  EXPECT_EQ(kept->HTTPConfigAddress, "0.0.0.0") << "an explicit choice stays";
}

TEST(CompleteConfig, ResolvesTheLanguage) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Only "English" and the exact "en-US" give English; lowercase "en-us", an unknown name,
  // "Português" and no language at all end at pt-BR.
  const Case cases[] = {
      {R"({"language": "English"})", "en-US"},  {R"({"language": "en-US"})", "en-US"},
      {R"({"language": "en-us"})", "pt-BR"},    {R"({"language": "French"})", "pt-BR"},
      {R"({"language": "Português"})", "pt-BR"}, {R"({})", "pt-BR"},
  };
  for (const auto& c : cases) EXPECT_EQ(completed(c.json)->Language(), c.want) << c.json;
}

TEST(CompleteConfig, NamesMailboxesAndMarksAFirstExecution) {
  // An empty mailbox map sets FirstExecution even when the file says false, and a null entry still
  // yields a mailbox named after its key.
  auto none = completed(R"({"first_execution": false, "mailboxes": {}})");
  EXPECT_TRUE(none->FirstExecution);
  auto some = completed(R"({"first_execution": false, "mailboxes": {"BANK": {}, "b2": null}})");
  EXPECT_FALSE(some->FirstExecution);
  EXPECT_EQ(some->Mailboxes.at("BANK")->Name, "BANK");
  EXPECT_EQ(some->Mailboxes.at("b2")->Name, "b2");
}

}  // namespace
}  // namespace qmx::cli
