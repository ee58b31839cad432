/*
 * Implements the createkey, encryptfile, decryptfile and convert commands and the file routines
 * behind them. Each file routine opens the input through openInput, which refuses an output that
 * is the same file, then writes into a StagedFile created with a mode, and calls Commit only after
 * the whole output is written; any earlier failure returns before Commit. Conversion reads
 * kConvertChunkSize bytes at a time, passes each chunk through convertChunk into a BufferedWriter,
 * and flushes that writer before Commit. The process functions parse their flags and report every
 * failure through Log().Fatal.
 */
#include "cli/key_file_commands.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/staged_file.h"
#include "core/crypt.h"
#include "core/flags.h"
#include "core/logger.h"
#include "core/machine_key.h"
#include "core/paths.h"
#include "platform/path_rules.h"
#include "ssh/keys.h"

namespace qmx::cli {

using platform::InputFile;
using platform::StagedFile;

namespace {

// Owner read-write, others read-only: used for encrypted and converted output.
constexpr unsigned kPlainFileMode = 0644;
// Owner-only read-write, used for decrypted plaintext.
constexpr unsigned kSecretFileMode = 0600;

// Only the first occurrence is replaced, for example replaceFirst("/a/b/a", "/a", "$Path") gives
// "$Path/b/a".
std::string replaceFirst(const std::string& text, const std::string& old_text,
                         const std::string& new_text) {
  // Without this check an empty old_text would be found at position 0, and new_text would be
  // prepended to the text.
  if (old_text.empty()) return text;
  std::size_t at = text.find(old_text);
  if (at == std::string::npos) return text;
  std::string out = text;
  out.replace(at, old_text.size(), new_text);
  return out;
}

// Opens the input and refuses an output that is the same file.
Result<InputFile> openInput(const std::string& input, const std::string& output) {
  auto in = InputFile::Open(input);
  if (!in) return in;
  // The same-file check runs on the opened input, before any output is created.
  if (in->IsSameFile(output)) return Fail(SameFileMessage(output));
  return in;
}

// Collects output in a buffer of one chunk and writes it whenever it is full.
class BufferedWriter {
 public:
  // The buffer is allocated once at full chunk size; used_ counts how much of it holds pending
  // bytes.
  explicit BufferedWriter(ByteWriter& out) : out_(out), buffer_(kConvertChunkSize) {}

  // A flush happens only when the buffer is already full and more bytes remain, so the last bytes
  // stay buffered until Flush is called. Example with a 4-byte buffer holding 3 bytes, Put of 3: 1
  // byte fills it, the loop flushes, then 2 bytes are copied.
  Status Put(const char* data, std::size_t size) {
    while (size > 0) {
      if (used_ == buffer_.size()) {
        if (auto flushed = Flush(); !flushed) return flushed;
      }
      std::size_t take = std::min(size, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, data, take);
      used_ += take;
      data += take;
      size -= take;
    }
    return Ok();
  }

  // used_ is reset only after the writer accepts every buffered byte; a partial write fails as
  // "short write".
  Status Flush() {
    if (used_ == 0) return Ok();
    auto written = out_.Write(std::span<const char>(buffer_.data(), used_));
    if (!written) return std::unexpected(written.error());
    if (*written < used_) return Fail("short write");
    used_ = 0;
    return Ok();
  }

 private:
  ByteWriter& out_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

// One chunk: a CR is dropped and an LF becomes `line_end`. Nothing carries over to the next
// chunk, so a CR LF pair split between two chunks converts like any other.
Status convertChunk(const char* data, std::size_t size, std::string_view line_end,
                    BufferedWriter& out) {
  const char* const end = data + size;
  const char* run = data;
  // The next CR and LF at or after `run`, each found by one vectorised scan and reused until
  // passed: text lines are short, and one scan per byte value beats a byte-by-byte loop.
  auto find = [end](const char* from, char byte) {
    const void* at = std::memchr(from, byte, static_cast<std::size_t>(end - from));
    return at ? static_cast<const char*>(at) : end;
  };
  // Both scans start at the chunk start; after this, each is redone only when its byte is the one
  // consumed.
  const char* next_cr = find(run, '\r');
  const char* next_lf = find(run, '\n');
  while (true) {
    // The nearer of the next CR and LF is handled first. When both are at end, no line break
    // remains in the chunk.
    const char* stop = std::min(next_cr, next_lf);
    if (stop == end) break;
    if (auto put = out.Put(run, static_cast<std::size_t>(stop - run)); !put) return put;
    // Example with line_end "\n" and "a\r\nb": the CR at 1 is skipped after copying "a", then the
    // LF at 2 writes "\n", and the tail "b" is copied at the end, which gives "a\nb".
    if (*stop == '\n') {
      if (auto put = out.Put(line_end.data(), line_end.size()); !put) return put;
      next_lf = find(stop + 1, '\n');
    } else {
      next_cr = find(stop + 1, '\r');
    }
    run = stop + 1;
  }
  // The bytes after the last CR or LF, possibly none, are written.
  return out.Put(run, static_cast<std::size_t>(end - run));
}

}  // namespace

std::string SameFileMessage(const std::string& output) {
  return fmt::sprintf("Input and output are the same file {%s}", output);
}

// The input is opened and checked before the staged output is created. The result is the status of
// Commit.
Status EncryptFile(const std::string& input, const std::string& output, std::string_view password) {
  auto in = openInput(input, output);
  if (!in) return std::unexpected(in.error());
  auto out = StagedFile::Create(output, kPlainFileMode);
  if (!out) return std::unexpected(out.error());
  if (auto done = EncryptData(in->Reader(), out->Writer(), password); !done) return done;
  return out->Commit();
}

// DecryptData is also given the input's size. The output gets the owner-only mode.
Status DecryptFile(const std::string& input, const std::string& output, std::string_view password) {
  auto in = openInput(input, output);
  if (!in) return std::unexpected(in.error());
  auto out = StagedFile::Create(output, kSecretFileMode);
  if (!out) return std::unexpected(out.error());
  if (auto done = DecryptData(in->Reader(), in->Size(), out->Writer(), password); !done) {
    return done;
  }
  return out->Commit();
}

Status ConvertFileEndLine(const std::string& input, const std::string& output,
                          std::string_view line_end) {
  auto in = openInput(input, output);
  if (!in) return std::unexpected(in.error());
  auto out = StagedFile::Create(output, kPlainFileMode);
  if (!out) return std::unexpected(out.error());

  BufferedWriter writer(out->Writer());
  std::vector<char> chunk(kConvertChunkSize);
  // Reading stops at the first read that returns zero bytes; a read error ends the conversion
  // without Commit.
  while (true) {
    auto got = in->Reader().Read(chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (auto converted = convertChunk(chunk.data(), *got, line_end, writer); !converted) {
      return converted;
    }
  }
  // The flush must come before Commit, or the final partial buffer would be missing from the file.
  if (auto flushed = writer.Flush(); !flushed) return flushed;
  return out->Commit();
}

// Creates an RSA key pair in the chosen folder and, with -use, makes it the configured private
// key, saving the configuration.
void processCreateKey(Runtime& runtime, std::span<const std::string> args) {
  Config& c = *runtime.config;
  FlagSet flags("createkey");
  auto* algorithm = flags.String(
      "a", "rsa-2048", "algorithm to create private key (rsa-1024, rsa-2048 or rsa-4096)");
  auto* password = flags.String("p", "", "password to encrypt private key");
  auto* dir = flags.String("d", c.KeysFolder, "directory to write private key and public key file");
  auto* use = flags.Bool("use", false, "configure qmx to use the new private key");
  flags.Parse(args);

  // An algorithm name that RSAKeySizeForAlgorithm does not recognise yields no bit count and is
  // reported as invalid.
  auto bits = RSAKeySizeForAlgorithm(*algorithm);
  if (!bits) Log().Fatal("Invalid algorithm");
  // The folder must exist already: a mistyped folder fails instead of appearing somewhere.
  const std::string folder = Path(*dir);

  auto key = GenerateRSAPrivateKey(*bits);
  if (!key) Log().Fatalf("Unable to create key. Error: %s", key.error().message);
  auto pem = ExportRSAKeyToPEM(*key, *password);
  if (!pem) Log().Fatalf("Unable to export key. Error: %s", pem.error().message);
  auto public_line = ExportRSAPublicKeyToSSH(*key);
  if (!public_line) {
    Log().Fatalf("Unable to export public key. Error: %s", public_line.error().message);
  }

  // Both file names come from the current time and the algorithm name.
  const KeyFileNames names = MakeKeyFileNames(std::chrono::system_clock::now(), *algorithm);
  const std::string private_path = path_rules::Join(folder, names.private_key);
  const std::string public_path = path_rules::Join(folder, names.public_key);
  if (auto written = WritePrivateKeyFile(private_path, *pem); !written) {
    Log().Fatalf("Unable to write key file. Error: %s", written.error().message);
  }
  if (auto written = WritePublicKeyFile(public_path, *public_line); !written) {
    Log().Fatalf("Unable to write public key file. Error: %s", written.error().message);
  }
  Log().Print("Key generated successfully.");
  Log().Printf("Private Key file: %s", private_path);
  Log().Printf("Public Key file : %s", public_path);
  // Without -use the configuration is left untouched.
  if (!*use) return;

  // Stored with "$Path" so that the setting survives moving the program's folder.
  const std::string stored_path = path_rules::Join(
      replaceFirst(folder, ApplicationFolder(), std::string(kPathPlaceholder)), names.private_key);
  std::string stored_password;
  // An empty password is stored as empty. Any other password is stored encrypted under MachineKey.
  if (!password->empty()) {
    auto encrypted = Encrypt(*password, MachineKey());
    if (!encrypted) {
      Log().Fatalf("Unable to encrypt private key password. Error: %s", encrypted.error().message);
    }
    stored_password = std::move(*encrypted);
  }
  {
    // The three settings are changed together under the configuration's mutex.
    std::lock_guard lock(c.Mutex());
    c.PrivateKey = stored_path;
    c.PrivateKeyPassword = stored_password;
    c.FirstExecution = false;
  }
  Log().Print("Private Key configured successfully.");
  // Registering the public key with the bank's mailboxes comes with automatic configuration;
  // until then the key is configured without it.
  if (auto saved = c.Save(runtime.config_path); !saved) Log().Fatal(saved.error().message);
}

// Both paths are resolved through Path before use. The key flag is the password given to
// EncryptFile.
void processEncryptFile(Runtime&, std::span<const std::string> args) {
  FlagSet flags("encryptfile");
  auto* in = flags.String("in", "", "input file to be encrypt");
  auto* out = flags.String("out", "", "output file");
  auto* key = flags.String("key", "", "key used to encrypt");
  flags.Parse(args);

  if (in->empty()) Log().Fatal("Input file not provided");
  const std::string input = Path(*in);
  if (out->empty()) Log().Fatal("Output file not provided");
  const std::string output = Path(*out);
  if (auto done = EncryptFile(input, output, *key); !done) Log().Fatal(done.error().message);
}

// The paths are passed to DecryptFile as given.
void processDecryptFile(Runtime&, std::span<const std::string> args) {
  FlagSet flags("decryptfile");
  auto* in = flags.String("in", "", "input file encrypted");
  auto* out = flags.String("out", "", "output file");
  auto* key = flags.String("key", "", "key used to decrypt");
  flags.Parse(args);

  if (in->empty()) Log().Fatal("Input file not provided");
  if (out->empty()) Log().Fatal("Output file not provided");
  if (auto done = DecryptFile(*in, *out, *key); !done) Log().Fatal(done.error().message);
}

void processConvertFile(Runtime&, std::span<const std::string> args) {
  FlagSet flags("convert");
  auto* in = flags.String("in", "", "input file");
  auto* out = flags.String("out", "", "output file");
  auto* format = flags.String("format", "windows",
                              "format to convert file (allowed values: \"windows\" or \"linux\")");
  flags.Parse(args);

  if (in->empty()) Log().Fatal("Input file not provided");
  if (out->empty()) Log().Fatal("Output file not provided");
  if (format->empty()) Log().Fatal("File format not provided");
  // The format is matched case-insensitively, so "Linux" selects "\n" and "WINDOWS" selects
  // "\r\n".
  std::string name = *format;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  std::string_view line_end;
  if (name == "linux") {
    line_end = "\n";
  } else if (name == "windows") {
    line_end = "\r\n";
  } else {
    Log().Fatal("File format not valid");
  }
  if (auto done = ConvertFileEndLine(*in, *out, line_end); !done) Log().Fatal(done.error().message);
}

}  // namespace qmx::cli
