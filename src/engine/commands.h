// The small command language that runs after a transfer: MOVE, COPY, DELETE and LOG, with the
// transfer's values in variables. It never starts an external program.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.h"
#include "engine/transfer.h"

namespace qmx {

// Splits a command or batch line into words: blanks and tabs separate, single or double quotes
// enclose a word (a closing quote ends it even when empty), backslashes are ordinary. A quote
// that is never closed takes the rest of the text into one word.
std::vector<std::string> Tokens(std::string_view text);

// The text with the transfer's variables ($Path, $Local, $Remote, ...) replaced. Values are
// inserted as they are: a value that looks like a variable is not replaced again.
std::string ParseCommands(std::string_view text, const Transfer& transfer);

// Owns the tasks of asynchronous commands; nothing waits for them except WaitAll.
class AsyncTasks {
 public:
  ~AsyncTasks();
  void Start(std::function<void()> task);
  void WaitAll();

 private:
  void reapLocked();
  std::mutex mu_;
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> tasks_;
};

class CommandExecutor {
 public:
  CommandExecutor();
  explicit CommandExecutor(std::set<std::string> allowed) : allowed_operations_(std::move(allowed)) {}

  // Exit code 0 on success, 1 when the operation failed, -1 when the command was refused.
  std::pair<int, Status> ExecuteSync(std::string_view command, const Transfer& transfer) const;
  void ExecuteAsync(std::string command, std::shared_ptr<const Transfer> transfer,
                    AsyncTasks& tasks) const;

 private:
  std::set<std::string> allowed_operations_;
};

CommandExecutor NewCommandExecutor();

// Runs a finished transfer's commands: the asynchronous one is started, the synchronous one is
// waited for and its outcome recorded among the transfer's messages.
void RunTransferCommands(const std::shared_ptr<Transfer>& transfer, AsyncTasks& tasks);

}  // namespace qmx
