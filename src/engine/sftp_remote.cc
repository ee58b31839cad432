/*
 * Adapts SFTP sessions and files to the engine's RemoteSession and RemoteFile interfaces.
 * SFTPSessionOpener returns an opener that starts one SFTP session per call and wraps it in
 * SFTPRemoteSession. That session's Create and OpenRead wrap the resulting SFTP file handles in
 * SFTPRemoteFile. Both wrappers close their handle in their destructor, so an early return by a
 * caller still releases it. Errors from the SFTP layer are passed through unchanged.
 */
#include "engine/sftp_remote.h"

#include "core/crypt.h"
#include "core/machine_key.h"

namespace qmx {

namespace {

TimePoint modTime(const sftp::FileAttributes& a) {
  // A missing mtime becomes the zero TimePoint, the value Transfer::ModTime uses for a file that
  // was not listed.
  return a.mtime ? Clock::from_time_t(static_cast<std::time_t>(*a.mtime)) : TimePoint{};
}

class SFTPRemoteFile : public RemoteFile {
 public:
  explicit SFTPRemoteFile(SFTPFile file) : file_(std::move(file)) {}
  ~SFTPRemoteFile() override { file_.Close(); }

  Result<std::uint64_t> WriteFrom(const LocalSource& source) override {
    // The SFTP file pulls from the engine's source through this lambda, whose result type matches
    // the source's own.
    return file_.ReadFrom([&](std::span<char> buf) { return source(buf); });
  }
  Chunk Read(std::span<char> buffer) override {
    auto r = file_.Read(buffer);
    Chunk c;
    c.bytes = r.bytes;
    c.eof = r.eof;
    c.status = r.status;
    return c;
  }
  Status Close() override { return file_.Close(); }

 private:
  SFTPFile file_;
};

class SFTPRemoteSession : public RemoteSession {
 public:
  explicit SFTPRemoteSession(Session session) : session_(std::move(session)) {}
  ~SFTPRemoteSession() override { session_.Close(); }

  Result<std::vector<ListEntry>> ReadDir(const std::string& folder) override {
    auto entries = session_.SFTP().ReadDir(folder);
    if (!entries) return std::unexpected(entries.error());
    std::vector<ListEntry> out;
    out.reserve(entries->size());
    for (const auto& e : *entries) {
      ListEntry le;
      le.name = e.name;
      le.is_dir = e.attrs.IsDir();
      // A missing size becomes 0.
      le.size = static_cast<std::int64_t>(e.attrs.size.value_or(0));
      le.mtime = modTime(e.attrs);
      out.push_back(std::move(le));
    }
    return out;
  }
  Result<std::unique_ptr<RemoteFile>> Create(const std::string& path) override {
    auto file = session_.SFTP().Create(path);
    if (!file) return std::unexpected(file.error());
    return std::make_unique<SFTPRemoteFile>(std::move(*file));
  }
  Result<std::unique_ptr<RemoteFile>> OpenRead(const std::string& path) override {
    auto file = session_.SFTP().OpenRead(path);
    if (!file) return std::unexpected(file.error());
    return std::make_unique<SFTPRemoteFile>(std::move(*file));
  }
  Status Remove(const std::string& path) override { return session_.SFTP().Remove(path); }
  void Close() override { session_.Close(); }

 private:
  Session session_;
};

}  // namespace

SecretDecrypter MachineDecrypter() {
  return [](std::string_view stored) { return Decrypt(stored, MachineKey()); };
}

SessionOpener SFTPSessionOpener(const Config& config, SessionOptions options) {
  // Without a decrypter from the caller, stored secrets are decrypted under this machine's key.
  if (!options.decrypt) options.decrypt = MachineDecrypter();
  // The opener captures config by reference, so the Config must outlive every use of the returned
  // function; options are captured by value.
  return [&config, options](std::int64_t process, const Mailbox& mailbox, const SSHKey& signer,
                            const std::vector<AuthorizedKey>& keys)
             -> Result<std::unique_ptr<RemoteSession>> {
    auto session = StartSFTPSession(process, mailbox, signer, keys, config, options);
    if (!session) return std::unexpected(session.error());
    return std::make_unique<SFTPRemoteSession>(std::move(*session));
  };
}

}  // namespace qmx
