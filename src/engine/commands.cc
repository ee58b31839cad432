/*
 * Fills transfer variables into command text and runs the few file commands a transfer may name.
 * Tokens splits text into words, honouring quotes; variables lists each $-name with its current
 * value from a Transfer, and substitute replaces them. CommandExecutor accepts only MOVE, COPY,
 * DELETE and LOG. RunTransferCommands notes and logs each configured command on the transfer,
 * starts the asynchronous one on AsyncTasks, whose threads are joined by WaitAll or its
 * destructor, and runs the synchronous one in place.
 */
#include "engine/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/printf.h>

#include "core/json_text.h"
#include "core/logger.h"
#include "platform/os_error.h"
#include "core/paths.h"

namespace qmx {

std::vector<std::string> Tokens(std::string_view raw) {
  const std::string text = ValidUtf8(raw);
  std::vector<std::string> tokens;
  std::string current;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      // A closing quote ends a token even when it is empty, so '' yields an empty word, while runs
      // of spaces yield none; a quote inside a word keeps that word going, so ab"c d" gives the
      // single token "abc d".
      if (c == quote) {
        tokens.push_back(std::move(current));
        current.clear();
        quote = 0;
      } else {
        current.push_back(c);
      }
    } else if (c == ' ' || c == '\t') {
      if (!current.empty()) {
        tokens.push_back(std::move(current));
        current.clear();
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

namespace {

// Built afresh on each call, so times and status reflect the transfer at that moment; a transfer
// without a mailbox gives empty $Mailbox and $User.
std::vector<std::pair<std::string_view, std::string>> variables(const Transfer& t) {
  const std::string mailbox = t.Mailbox ? t.Mailbox->Name : "";
  const std::string user = t.Mailbox ? t.Mailbox->User : "";
  return {
      {"$Path", ApplicationFolder()},
      {"$Local", t.Local},
      {"$Remote", t.Remote},
      {"$Process", std::to_string(t.ProcessID)},
      {"$TransferID", std::to_string(t.TransferID)},
      {"$Mode", std::string(String(t.Mode))},
      {"$Mailbox", mailbox},
      {"$User", user},
      {"$Started", FormatLocalTimeOrNever(t.Started())},
      {"$Ended", FormatLocalTimeOrNever(t.Ended())},
      {"$ChangedTime", FormatLocalTimeOrNever(t.ModTime)},
      {"$Status", std::to_string(t.Status())},
      {"$Size", std::to_string(t.Size)},
  };
}

std::string substitute(std::string_view text,
                       const std::vector<std::pair<std::string_view, std::string>>& vars) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$') {
      bool replaced = false;
      for (const auto& [name, value] : vars) {
        // The first listed name matching at this position wins; substr stops at the end of text,
        // so a name cut short there does not match, and an unknown name such as "$Other" is copied
        // unchanged.
        if (text.substr(i, name.size()) == name) {
          // Inserted values are never rescanned, so a value that itself contains "$Local" stays
          // literal.
          out += value;
          i += name.size();
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

Status checkPath(const std::string& path) {
  // Any ".." in the text is refused, wherever it appears, "a..b" included.
  if (path.find("..") != std::string::npos) return Fail("path traversal not allowed");
  return Ok();
}

Status moveFile(const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail("MOVE requires source and destination: MOVE <source> <destination>");
  for (size_t i = 0; i < 2; ++i)
    if (auto st = checkPath(args[i]); !st) return st;
  Log().LogInfof("Moving file from %s to %s", args[0], args[1]);
  // rename fails with EXDEV when source and destination lie on different file systems; strerror
  // supplies the message.
  if (::rename(args[0].c_str(), args[1].c_str()) != 0) {
    return Fail(fmt::sprintf("rename %s %s: %s", args[0], args[1], std::strerror(errno)));
  }
  return Ok();
}

Status copyFile(const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail("COPY requires source and destination: COPY <source> <destination>");
  for (size_t i = 0; i < 2; ++i)
    if (auto st = checkPath(args[i]); !st) return st;
  Log().LogInfof("Copying file from %s to %s", args[0], args[1]);
  int in = ::open(args[0].c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail("failed to open source file: " + platform::OsError("open", args[0], errno));
  int out = ::open(args[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail("failed to create destination file: " + platform::OsError("open", args[1], err));
  }
  // Every return after both opens goes through finish, so each descriptor is closed exactly once.
  auto finish = [&](Status st) {
    ::close(in);
    ::close(out);
    return st;
  };
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return finish(Fail("failed to copy file: " + platform::OsError("read", args[0], errno)));
    }
    if (n == 0) break;
    // write may accept fewer bytes than asked; the loop resumes at done until the whole chunk is
    // written, retrying on EINTR.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return finish(Fail("failed to copy file: " + platform::OsError("write", args[1], errno)));
      }
      done += w;
    }
  }
  // The data is synced before success is reported; a failed sync still closes both descriptors
  // through finish.
  if (::fsync(out) != 0) return finish(Fail(platform::OsError("sync", args[1], errno)));
  return finish(Ok());
}

Status deleteFile(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("DELETE requires file path: DELETE <file>");
  if (auto st = checkPath(args[0]); !st) return st;
  Log().LogInfof("Deleting file %s", args[0]);
  if (::remove(args[0].c_str()) != 0) return Fail(platform::OsError("remove", args[0], errno));
  return Ok();
}

Status logMessage(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("LOG requires message: LOG <message>");
  std::string message;
  // The words are rejoined with single spaces, so runs of spaces between them collapse.
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) message += ' ';
    message += args[i];
  }
  Log().LogInfof("User log: %s", message);
  return Ok();
}

}  // namespace

// Fills variables into the whole text at once, unlike ExecuteSync, which splits it into words
// first; RunTransferCommands uses this for the text it notes and logs.
std::string ParseCommands(std::string_view text, const Transfer& transfer) {
  return substitute(text, variables(transfer));
}

AsyncTasks::~AsyncTasks() { WaitAll(); }

void AsyncTasks::reapLocked() {
  // Drops entries whose thread has set done; destroying such a jthread joins a thread that has
  // already finished its task.
  std::erase_if(tasks_, [](auto& task) { return task.second->load(); });
}

void AsyncTasks::Start(std::function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  reapLocked();
  tasks_.emplace_back(std::jthread([task = std::move(task), done] {
                        task();
                        done->store(true);
                      }),
                      done);
}

void AsyncTasks::WaitAll() {
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> running;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock and joining outside it keeps Start from blocking during the joins;
    // tasks started meanwhile land in the fresh list and are joined by a later WaitAll or the
    // destructor.
    running.swap(tasks_);
  }
  running.clear();  // joins
}

CommandExecutor::CommandExecutor() : allowed_operations_{"MOVE", "COPY", "DELETE", "LOG"} {}

CommandExecutor NewCommandExecutor() { return CommandExecutor(); }

std::pair<int, Status> CommandExecutor::ExecuteSync(std::string_view command,
                                                    const Transfer& transfer) const {
  // A failure before any operation runs reports -1, a failing operation 1, and success 0.
  if (command.empty()) return {-1, Fail("command cannot be empty")};
  // Split first, then fill each word: a value never adds, splits or joins words.
  auto vars = variables(transfer);
  std::vector<std::string> words;
  for (auto& token : Tokens(command)) words.push_back(substitute(token, vars));
  if (words.empty()) return {-1, Fail("no valid command found")};
  std::string operation = words[0];
  // Operation names match in any case, so "move" runs MOVE.
  for (char& c : operation) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!allowed_operations_.contains(operation)) {
    return {-1, Fail(fmt::sprintf(
                    "operation '%s' is not allowed. Allowed operations: MOVE, COPY, DELETE, LOG",
                    operation))};
  }
  std::vector<std::string> args(words.begin() + 1, words.end());
  Status st = operation == "MOVE"   ? moveFile(args)
              : operation == "COPY" ? copyFile(args)
              : operation == "DELETE" ? deleteFile(args)
                                      : logMessage(args);
  if (!st) return {1, st};
  return {0, Ok()};
}

void CommandExecutor::ExecuteAsync(std::string command, std::shared_ptr<const Transfer> transfer,
                                   AsyncTasks& tasks) const {
  // The executor and command are copied into the task, and the shared_ptr keeps the transfer alive
  // until the thread ends; the result of ExecuteSync is discarded.
  tasks.Start([executor = *this, command = std::move(command), transfer] {
    executor.ExecuteSync(command, *transfer);
  });
}

void RunTransferCommands(const std::shared_ptr<Transfer>& transfer, AsyncTasks& tasks) {
  Transfer& t = *transfer;
  // Nothing is noted or logged when neither command is set.
  if (t.RunAsync.empty() && t.RunSync.empty()) return;
  const CommandExecutor executor = NewCommandExecutor();
  const std::string mailbox = t.Mailbox ? t.Mailbox->Name : "";
  auto note = [&](const std::string& message) {
    t.AddMessage(message);
    return message;
  };
  if (!t.RunAsync.empty()) {
    // The noted and logged text shows the command with its variables filled in, while the executor
    // gets the raw text and fills each word itself.
    std::string message =
        note(fmt::sprintf("Running asynchronous command {%s}", ParseCommands(t.RunAsync, t)));
    Log().LogInfof("[%d-%d] [%s] %s...", t.ProcessID, t.TransferID, mailbox, message);
    // The asynchronous command starts first and may still be running while the synchronous one
    // runs.
    executor.ExecuteAsync(t.RunAsync, transfer, tasks);
  }
  if (!t.RunSync.empty()) {
    std::string message =
        note(fmt::sprintf("Running synchronous command {%s}", ParseCommands(t.RunSync, t)));
    Log().LogInfof("[%d-%d] [%s] %s...", t.ProcessID, t.TransferID, mailbox, message);
    // Runs on the calling thread; an error is noted on the transfer and logged as a warning, but
    // not returned to the caller.
    auto [code, status] = executor.ExecuteSync(t.RunSync, t);
    if (!status) {
      std::string result = fmt::sprintf("Synchronous command ended with error: %s", status.error().message);
      Log().LogWarningf("[%d-%d] [%s] %s", t.ProcessID, t.TransferID, mailbox, result);
      note(result);
    } else {
      std::string result = fmt::sprintf("Synchronous command completed with exit code: %d", code);
      Log().LogInfof("[%d-%d] [%s] %s", t.ProcessID, t.TransferID, mailbox, result);
      note(result);
    }
  }
}

}  // namespace qmx
