// The key and file sub-commands: createkey, encryptfile, decryptfile and convert.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/runtime.h"

namespace qmx::cli {

void processCreateKey(Runtime& runtime, std::span<const std::string> args);
void processEncryptFile(Runtime& runtime, std::span<const std::string> args);
void processDecryptFile(Runtime& runtime, std::span<const std::string> args);
void processConvertFile(Runtime& runtime, std::span<const std::string> args);

inline constexpr std::size_t kConvertChunkSize = 1 << 20;

// The "ICrypt1" form of `input` under `password`, written to `output` (0644). `output` appears
// only once complete; on failure it is left as it was.
Status EncryptFile(const std::string& input, const std::string& output, std::string_view password);

// The plaintext of the "ICrypt1" file `input`, written to `output` (0600: it was kept secret)
// only after its tag has been verified; on failure `output` is left as it was.
Status DecryptFile(const std::string& input, const std::string& output, std::string_view password);

// Copies `input` to `output` with every CR removed and every LF replaced by `line_end`, 1 MiB at
// a time. The output appears only once complete (0644).
Status ConvertFileEndLine(const std::string& input, const std::string& output,
                          std::string_view line_end);

// The refusal of an output that is the input itself (through any link): opening the output would
// otherwise destroy the input before it was read.
std::string SameFileMessage(const std::string& output);

}  // namespace qmx::cli
