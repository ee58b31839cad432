/*
 * Tests three parts: shell-like word splitting, $-variable substitution from a transfer, and an
 * executor that accepts only MOVE, COPY, DELETE and LOG and refuses paths containing "..". The
 * fixture points the global log at a temporary folder with no console and builds a BANK download
 * transfer with process 42 and transfer 7. logText joins every log file so tests can search for
 * lines. RunTransferCommands starts a transfer's asynchronous command through AsyncTasks, runs its
 * synchronous one in place, and records the messages on the transfer.
 */
#include "engine/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/logger.h"
#include "core/paths.h"
#include "unit/temp_dir.h"
#include "unit/tz_guard.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

TEST(Tokens, SplitsLikeAShellWithoutEscapes) {
  struct Case {
    const char* text;
    Words want;
  };
  // Either kind of quote groups spaces and protects the other kind. A closing quote ends its word
  // ("ab\"cd\"ef" gives abcd and ef), an unclosed quote runs to the end, and a newline does not
  // split. A byte that is not valid UTF-8 is replaced, as the last case shows.
  const Case cases[] = {
      {"MOVE a b", {"MOVE", "a", "b"}},
      {"  a \t\t b  ", {"a", "b"}},
      {"MOVE \"C:\\My Files\\a.txt\" 'D:\\x y'", {"MOVE", "C:\\My Files\\a.txt", "D:\\x y"}},
      {"''", {""}},
      {"a '' b", {"a", "", "b"}},
      {"ab\"cd\"ef", {"abcd", "ef"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"x \"a b", {"x", "a b"}},
      {"\"open", {"open"}},
      {"line\nbreak", {"line\nbreak"}},
      {"", {}},
      {"bad\xFF byte", {"bad\xEF\xBF\xBD", "byte"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text), c.want) << c.text;
}

class CommandsTest : public ::testing::Test {
 protected:
  // UTC fixes the date text. A retention of 0 and a console of -1 keep the global log inside this
  // test's folder and off the screen.
  CommandsTest() : tz_("UTC") {
    SetApplicationFolder("/opt/qmx");
    Log().Reset((dir_.path() / "logs").string(), 0);
    fs::create_directory(dir_.path() / "logs");
    Log().SetConsole(-1);
    mailbox_->Name = "BANK";
    mailbox_->User = "acme";
    transfer_->Mailbox = mailbox_;
    transfer_->ProcessID = 42;
    transfer_->TransferID = 7;
    transfer_->Local = (dir_.path() / "in file.txt").string();
    transfer_->Remote = "/out/in file.txt";
    transfer_->Mode = TransferMode::ModeDownload;
    transfer_->Size = 12;
  }
  // Points the global log away from the temporary folder that is about to be deleted and restores
  // standard output as its console, so later tests are not affected.
  ~CommandsTest() override {
    Log().Reset("", 0);
    Log().SetConsole(1);
  }
  std::string logText() {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_.path() / "logs")) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  TzGuard tz_;
  TempDir dir_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::shared_ptr<Transfer> transfer_ = std::make_shared<Transfer>();
};

TEST_F(CommandsTest, ReplacesVariablesOnce) {
  // Only the start time is set. $Ended and $ChangedTime print the zero date 01/01/0001 00:00:00,
  // and $Status prints 0.
  transfer_->Start(CustomDate::Parse("31/12/2024 23:59:59")->time());
  EXPECT_EQ(ParseCommands("$Path|$Process-$TransferID|$Mode|$Mailbox|$User|$Started|$Ended|$Status|$Size|$ChangedTime",
                          *transfer_),
            "/opt/qmx|42-7|download|BANK|acme|31/12/2024 23:59:59|01/01/0001 00:00:00|0|12|01/01/0001 00:00:00");
  transfer_->Local = "/data/$Remote.txt";
  // Substitution is one pass, so the $Remote inside $Local's value is left as it stands.
  EXPECT_EQ(ParseCommands("$Local $path", *transfer_), "/data/$Remote.txt $path")
      << "a value is not replaced again, and names are case-sensitive";
}

TEST_F(CommandsTest, RefusedCommands) {
  const CommandExecutor executor;
  struct Case {
    const char* command;
    int code;
    const char* error;
  };
  // Empty text, blank text and an unknown operation return −1, and the unknown name is shown in
  // upper case after substitution. Missing arguments and ".." in a path return 1. Operation names
  // ignore case.
  const Case cases[] = {
      {"", -1, "command cannot be empty"},
      {"   ", -1, "no valid command found"},
      {"$Path/run.bat x", -1,
       "operation '/OPT/QMX/RUN.BAT' is not allowed. Allowed operations: MOVE, COPY, DELETE, LOG"},
      {"delete", 1, "DELETE requires file path: DELETE <file>"},
      {"Log", 1, "LOG requires message: LOG <message>"},
      {"MOVE only", 1, "MOVE requires source and destination: MOVE <source> <destination>"},
      {"copy a", 1, "COPY requires source and destination: COPY <source> <destination>"},
      {"MOVE /tmp/report..txt /tmp/x", 1, "path traversal not allowed"},
      {"DELETE ../etc/passwd", 1, "path traversal not allowed"},
  };
  for (const auto& c : cases) {
    auto [code, status] = executor.ExecuteSync(c.command, *transfer_);
    EXPECT_EQ(code, c.code) << c.command;
    ASSERT_FALSE(status) << c.command;
    EXPECT_EQ(status.error().message, c.error) << c.command;
  }
  // A refused MOVE writes no "Moving" line, so the path check comes before the log line.
  EXPECT_EQ(logText().find("Moving"), std::string::npos) << "a refused path logs nothing";
}

TEST_F(CommandsTest, ValuesStayInsideTheirWordAndObeyThePathRule) {
  std::ofstream(transfer_->Local) << "payload";
  const CommandExecutor executor;
  const std::string target = (dir_.path() / "moved.txt").string();
  // $Local's value contains a space ("in file.txt") but stays one word, so MOVE still gets two
  // arguments.
  auto [code, status] = executor.ExecuteSync("MOVE $Local " + target, *transfer_);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_NE(logText().find("Info\tMoving file from " + transfer_->Local + " to " + target),
            std::string::npos);

  // ".." at the start of a file name is refused even with no separator around it.
  transfer_->Local = (dir_.path() / "..hidden").string();
  EXPECT_EQ(executor.ExecuteSync("DELETE $Local", *transfer_).second.error().message,
            "path traversal not allowed");
  transfer_->Local = "";
  // The empty value is still an argument, so DELETE fails with code 1.
  EXPECT_EQ(executor.ExecuteSync("DELETE $Local extra", *transfer_).first, 1)
      << "an empty value stays an empty word";
}

TEST_F(CommandsTest, CopyDeleteAndLog) {
  const CommandExecutor executor;
  const std::string src = (dir_.path() / "a.txt").string();
  const std::string dst = (dir_.path() / "b.txt").string();
  // 3 << 20 = 3145728 bytes, so the size check covers a large copy.
  std::ofstream(src) << std::string(3 << 20, 'z');
  EXPECT_EQ(executor.ExecuteSync("COPY " + src + " " + dst, *transfer_).first, 0);
  EXPECT_EQ(fs::file_size(dst), 3u << 20);
  EXPECT_EQ(executor.ExecuteSync("delete " + dst, *transfer_).first, 0);
  EXPECT_FALSE(fs::exists(dst));

  // Copying from the deleted file fails while opening the source, with code 1.
  auto missing = executor.ExecuteSync("COPY " + dst + " " + src, *transfer_);
  EXPECT_EQ(missing.first, 1);
  EXPECT_EQ(missing.second.error().message.rfind("failed to open source file: ", 0), 0u);
  EXPECT_EQ(fs::file_size(src), 3u << 20) << "a failed copy leaves the destination alone";

  // LOG substitutes variables and joins its words with single spaces, so the three spaces become
  // one.
  EXPECT_EQ(executor.ExecuteSync("LOG transfer $TransferID of   $Mailbox", *transfer_).first, 0);
  EXPECT_NE(logText().find("\tInfo\tUser log: transfer 7 of BANK\n"), std::string::npos);
}

TEST_F(CommandsTest, RunsTheTransfersCommandsAndRecordsTheOutcome) {
  std::ofstream(transfer_->Local) << "x";
  const std::string marker = (dir_.path() / "async.txt").string();
  transfer_->RunAsync = "COPY $Local " + marker;
  transfer_->RunSync = "$Path\\exec.bat";
  AsyncTasks tasks;
  RunTransferCommands(transfer_, tasks);
  // WaitAll makes sure the asynchronous copy has finished before the marker is checked.
  tasks.WaitAll();
  EXPECT_TRUE(fs::exists(marker));
  auto messages = transfer_->Messages();
  // The asynchronous command is announced first, then the synchronous one, then its result. $Path
  // expands inside the synchronous command and the backslash stays.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].Message,
            "Running asynchronous command {COPY " + transfer_->Local + " " + marker + "}");
  EXPECT_EQ(messages[1].Message, "Running synchronous command {/opt/qmx\\exec.bat}");
  EXPECT_EQ(messages[2].Message,
            "Synchronous command ended with error: operation '/OPT/QMX\\EXEC.BAT' is not allowed. "
            "Allowed operations: MOVE, COPY, DELETE, LOG");
  const std::string log = logText();
  // Log lines carry a "[process-transfer] [mailbox]" prefix, and a failed synchronous command is
  // logged as a Warning.
  EXPECT_NE(log.find("\tInfo\t[42-7] [BANK] Running synchronous command {/opt/qmx\\exec.bat}...\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("\tWarning\t[42-7] [BANK] Synchronous command ended with error: "),
            std::string::npos);
  EXPECT_EQ(transfer_->Status(), 0) << "commands never change the outcome";

  transfer_->RunAsync.clear();
  transfer_->RunSync = "LOG done";
  // Without an asynchronous command, only the synchronous LOG runs, and the last message reports
  // exit code 0.
  RunTransferCommands(transfer_, tasks);
  EXPECT_EQ(transfer_->Messages().back().Message, "Synchronous command completed with exit code: 0");
}

}  // namespace
}  // namespace qmx
