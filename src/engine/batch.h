// Batch files: one transfer command per line ("BANK put C:\out\a.txt /in/a.txt C:\bak").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/result.h"
#include "engine/transfer.h"

namespace qmx {

// Longest line read, its line feed included; reading stops at a longer line.
inline constexpr std::size_t kBatchLineLimit = 64 * 1024;

using BatchTransfers = std::map<std::shared_ptr<Mailbox>, std::vector<std::shared_ptr<Transfer>>>;

// Reads the file's transfers, grouped by mailbox in file order. `test` marks every transfer so
// that a test run only logs them. The first bad line fails the whole file.
Result<BatchTransfers> LoadBatch(const std::string& path, Config& config, bool test = false);

}  // namespace qmx
