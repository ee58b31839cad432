/*
 * Reads, writes and holds the rules for the program's JSON configuration, its mailboxes and their
 * send and receive folders. LoadConfig reads the whole file, or returns DefaultConfig when the
 * file does not exist. ParseConfig then walks the JSON members with case-folded keys, fills the
 * Config fields and builds one shared Mailbox per entry of "mailboxes". For writing,
 * toJsonTextLocked emits only the fields that differ from zero, in a fixed order, and Save stamps
 * the client version and replaces the file atomically. Config's mutex mu_ is held by the mailbox,
 * sequence and writing methods; the language sits apart in an atomically swapped shared string,
 * and each Mailbox counts its own sessions under its own mutex.
 */
#include "core/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <fmt/printf.h>

#include "core/json_text.h"
#include "core/version.h"
#include "platform/atomic_file.h"
#include "platform/path_rules.h"

namespace qmx {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Folder and mailbox rules

std::string AliasFromLocal(std::string_view local) {
  // The alias is the last element of the local path. A base that is only a separator would make a
  // useless alias, so the whole local path is returned in that case.
  std::string base = path_rules::Base(local);
  if (base == "/" || base == "\\") return std::string(local);
  return base;
}

namespace {

// An empty string also counts as blank, so an empty alias is replaced just like one made only of
// spaces. The character set is the six ASCII whitespace characters.
bool isBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// Compares byte by byte. Each byte is cast to unsigned char first, because std::tolower on a
// negative char is undefined. Strings of different length fail before any byte is looked at.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Fills the alias in place the first time it is blank and returns the stored value after that. It
// works for both folder types because each has Alias and Local members.
template <typename Folder>
std::string parseAlias(Folder& folder) {
  if (isBlank(folder.Alias)) folder.Alias = AliasFromLocal(folder.Local);
  return folder.Alias;
}

}  // namespace

std::string SenderFolder::ParseAlias() { return parseAlias(*this); }
std::string ReceiveFolder::ParseAlias() { return parseAlias(*this); }

// An empty EndLine means binary, so binary is the mode when none is set. Every mode name matches
// in any case, e.g. "Binary" or "BINARY".
bool ReceiveFolder::IsEndLineBinary() const {
  return EndLine.empty() || equalsIgnoreCase(EndLine, "binary");
}
bool ReceiveFolder::IsEndLineWindows() const { return equalsIgnoreCase(EndLine, "windows"); }
bool ReceiveFolder::IsEndLineLinux() const { return equalsIgnoreCase(EndLine, "linux"); }

// Copies the settings and both folder lists one field at a time. The mutex and the session counter
// are not copied, so the clone does not share the original's sessions in use.
std::shared_ptr<Mailbox> Mailbox::Clone() const {
  auto copy = std::make_shared<Mailbox>();
  copy->Name = Name;
  copy->Address = Address;
  copy->Port = Port;
  copy->User = User;
  copy->Password = Password;
  copy->ValidateHostKey = ValidateHostKey;
  copy->PasswordAuthentication = PasswordAuthentication;
  copy->PublicKeyAuthentication = PublicKeyAuthentication;
  copy->Disabled = Disabled;
  copy->ConnectionByProxy = ConnectionByProxy;
  copy->ConnectionInterval = ConnectionInterval;
  copy->Sessions = Sessions;
  copy->Protocol = Protocol;
  copy->LastConnection = LastConnection;
  copy->SendFolders = SendFolders;
  copy->ReceiveFolders = ReceiveFolders;
  return copy;
}

// A mailbox can run only if it is enabled and has at least one enabled folder in either list. A
// mailbox with no folders at all is never able to run.
bool Mailbox::IsAbleForExecution() const {
  if (Disabled) return false;
  for (const auto& f : SendFolders)
    if (!f.Disabled) return true;
  for (const auto& f : ReceiveFolders)
    if (!f.Disabled) return true;
  return false;
}

// A mailbox that has never connected is ready at once. Otherwise the interval must have passed
// strictly: last connection 10:00 with an interval of 15 is ready only after 10:15, not at 10:15
// itself.
bool Mailbox::IsReadyForExecution(TimePoint now) const {
  if (!LastConnection) return true;
  return LastConnection->time() + std::chrono::minutes(ConnectionInterval) < now;
}

// A Sessions value below 1 is treated as 1, so at least one session is always allowed. With
// Sessions=3 and 3 in use the call fails. If Sessions is lowered below the count in use, the
// difference is negative and the call keeps failing until enough sessions are released.
bool Mailbox::TryLockSession() {
  std::lock_guard lock(mu_);
  int limit = Sessions < 1 ? 1 : Sessions;
  if (limit - sessions_in_use_ > 0) {
    ++sessions_in_use_;
    return true;
  }
  return false;
}

// Polls once a second with no timeout, so the call blocks until another holder calls
// ReleaseSession.
void Mailbox::LockSession() {
  while (!TryLockSession()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Must be paired with a successful TryLockSession or LockSession. Nothing stops the counter from
// going below zero.
void Mailbox::ReleaseSession() {
  std::lock_guard lock(mu_);
  --sessions_in_use_;
}

int Mailbox::SessionsInUse() const {
  std::lock_guard lock(mu_);
  return sessions_in_use_;
}

// ---------------------------------------------------------------------------------------------
// Config methods

std::string Config::Language() const { return *language_.load(); }

// Readers load the shared pointer and copy the string it points to, so Language never sees a
// half-written value and needs no lock on mu_.
void Config::SetLanguage(std::string language) {
  language_.store(std::make_shared<const std::string>(std::move(language)));
}

// The map is keyed by mailbox->Name. A duplicate name fails and leaves the stored mailbox
// untouched.
Status Config::AddMailbox(std::shared_ptr<qmx::Mailbox> mailbox) {
  std::lock_guard lock(mu_);
  if (Mailboxes.contains(mailbox->Name)) return Fail(std::string(kMailboxAlreadyExist));
  Mailboxes.emplace(mailbox->Name, std::move(mailbox));
  return Ok();
}

// The entry under old_name is erased before the mailbox is inserted under its own name, so a
// rename and an in-place update follow the same path.
Status Config::UpdateMailbox(const std::string& old_name, std::shared_ptr<qmx::Mailbox> mailbox) {
  std::lock_guard lock(mu_);
  auto it = Mailboxes.find(old_name);
  if (it == Mailboxes.end()) return Fail(std::string(kMailboxNotFound));
  // A rename that passes the stored object itself must not switch that live mailbox off.
  if (it->second != mailbox) it->second->MarkDeleted();
  Mailboxes.erase(it);
  Mailboxes[mailbox->Name] = std::move(mailbox);
  return Ok();
}

// The object is marked deleted before it leaves the map, because other holders of the shared
// pointer keep it alive after the erase.
Status Config::DeleteMailbox(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = Mailboxes.find(name);
  if (it == Mailboxes.end()) return Fail(std::string(kMailboxNotFound));
  it->second->MarkDeleted();
  Mailboxes.erase(it);
  return Ok();
}

// Returns the stored shared pointer, not a copy, so changes made through it reach the live
// mailbox. Clone gives an independent copy.
Result<std::shared_ptr<Mailbox>> Config::Mailbox(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = Mailboxes.find(name);
  if (it == Mailboxes.end()) return Fail(std::string(kMailboxNotFound));
  return it->second;
}

// After the int64 maximum the sequence wraps to 0 instead of overflowing a signed integer. From 0
// the first value handed out is 1.
std::int64_t Config::AddSequence() {
  std::lock_guard lock(mu_);
  if (TransferSequence == std::numeric_limits<std::int64_t>::max()) {
    TransferSequence = 0;
  } else {
    ++TransferSequence;
  }
  return TransferSequence;
}

// The proxy counts as enabled only when an address is set and the port is positive; a port of 0 or
// below disables it.
bool Config::IsProxyEnabled() const { return !ProxyAddress.empty() && ProxyPort > 0; }

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Adds a key only when its value is not the zero value of its type.
void put(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void put(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void put(Json& j, const char* key, std::int32_t v) {
  if (v != 0) j[key] = v;
}
void put(Json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
// An absent date leaves the key out, and a present one is written as its formatted text.
void put(Json& j, const char* key, const std::optional<CustomDate>& v) {
  if (v) j[key] = v->Format();
}
void put(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// ordered_json keeps insertion order, so the keys appear in the file in the order of these calls.
Json toJson(const SenderFolder& f) {
  Json j = Json::object();
  put(j, "alias", f.Alias);
  put(j, "local", f.Local);
  put(j, "remote", f.Remote);
  put(j, "backup", f.Backup);
  put(j, "remove_backup_files_after", f.RemoveBackupAfter);
  put(j, "disabled", f.Disabled);
  put(j, "disabled_listing", f.DisabledListing);
  put(j, "run_async_after_transfer", f.RunAsync);
  put(j, "run_sync_after_transfer", f.RunSync);
  put(j, "regex", f.Regex);
  return j;
}

Json toJson(const ReceiveFolder& f) {
  Json j = Json::object();
  put(j, "alias", f.Alias);
  put(j, "local", f.Local);
  put(j, "remote", f.Remote);
  put(j, "endline", f.EndLine);
  put(j, "remove_after_copy", f.RemoveAfterCopy);
  put(j, "disabled", f.Disabled);
  put(j, "disabled_listing", f.DisabledListing);
  put(j, "run_async_after_transfer", f.RunAsync);
  put(j, "run_sync_after_transfer", f.RunSync);
  put(j, "regex", f.Regex);
  return j;
}

// The mailbox's name is not written here, because it becomes the key of the object under
// "mailboxes". Empty folder lists are left out.
Json toJson(const Mailbox& m) {
  Json j = Json::object();
  put(j, "address", m.Address);
  put(j, "port", m.Port);
  put(j, "user", m.User);
  put(j, "password", m.Password);
  put(j, "validate_host_key", m.ValidateHostKey);
  put(j, "password_authentication", m.PasswordAuthentication);
  put(j, "publickey_authentication", m.PublicKeyAuthentication);
  put(j, "disabled", m.Disabled);
  put(j, "connection_by_proxy", m.ConnectionByProxy);
  put(j, "connection_interval", m.ConnectionInterval);
  put(j, "sessions", m.Sessions);
  put(j, "protocol", m.Protocol);
  put(j, "last_connection", m.LastConnection);
  if (!m.SendFolders.empty()) {
    Json list = Json::array();
    for (const auto& f : m.SendFolders) list.push_back(toJson(f));
    j["send_folders"] = std::move(list);
  }
  if (!m.ReceiveFolders.empty()) {
    Json list = Json::array();
    for (const auto& f : m.ReceiveFolders) list.push_back(toJson(f));
    j["receive_folders"] = std::move(list);
  }
  return j;
}

}  // namespace

// The caller must hold mu_. Because false, zero and empty values are left out, reading the file
// back leaves those members at whatever a freshly constructed Config holds. The language is read
// through its atomic pointer.
std::string Config::toJsonTextLocked() const {
  Json j = Json::object();
  put(j, "version", Version);
  put(j, "first_execution", FirstExecution);
  put(j, "transfer_sequence", TransferSequence);
  put(j, "private_key", PrivateKey);
  put(j, "private_key_password", PrivateKeyPassword);
  put(j, "authorized_keys", AuthorizedKeys);
  put(j, "logs_folder", LogsFolder);
  put(j, "temporary_folder", TemporaryFolder);
  put(j, "keys_folder", KeysFolder);
  put(j, "remove_logs_after", RemoveLogsAfter);
  put(j, "managers", Managers);
  put(j, "transfer_agents", TransferAgents);
  put(j, "transfer_records", TransferRecords);
  put(j, "deep_folder_list", DeepFolderList);
  put(j, "http_config_address", HTTPConfigAddress);
  put(j, "http_config_port", HTTPConfigPort);
  put(j, "disable_autoupdate", DisableAutoupdate);
  put(j, "last_update_check", LastUpdateCheck);
  put(j, "proxy_address", ProxyAddress);
  put(j, "proxy_port", ProxyPort);
  put(j, "proxy_tls_enabled", ProxyTLSEnabled);
  put(j, "proxy_type", ProxyType);
  put(j, "proxy_user", ProxyUser);
  put(j, "proxy_password", ProxyPassword);
  put(j, "language", Language());
  if (!Mailboxes.empty()) {
    Json map = Json::object();
    for (const auto& [name, mailbox] : Mailboxes) map[name] = toJson(*mailbox);
    j["mailboxes"] = std::move(map);
  }
  // The trailing newline ends the file with a line break.
  return JsonIndent(j) + "\n";
}

std::string Config::ToJsonText() const {
  std::lock_guard lock(mu_);
  return toJsonTextLocked();
}

// The version is stamped under the same lock as the write, so the file always records the version
// of the client that wrote it.
Status Config::Save(const std::string& path) {
  std::lock_guard lock(mu_);
  Version = ClientVersion();
  // The file holds encrypted secrets: readable by its owner only.
  return platform::WriteFileAtomic(path, toJsonTextLocked(), 0600);
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Keys match in any letter case, with the two non-ASCII letters that fold onto ASCII ones
// (KELVIN SIGN to k, LATIN SMALL LETTER LONG S to s) folded as well.
std::string foldKey(std::string_view key) {
  // Folds ASCII capitals to lower case and turns the two UTF-8 sequences into 'k' and 's', so
  // "Mailboxes" and "MAILBOXES" both become "mailboxes". The bounds checks make sure the whole
  // sequence is present before it is folded. All other bytes pass through unchanged.
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
        static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
  }
  return out;
}

// Integers, unsigned integers, floats and any other kind all fall into the default branch and are
// reported as "number".
const char* jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

// For numbers the value itself is added, e.g. 3.5 read into an int32 field gives "json: cannot
// unmarshal number 3.5 into field Mailbox.port of type int32".
Status typeError(const Json& v, std::string_view field, std::string_view type) {
  std::string what = jsonKind(v);
  if (v.is_number()) what += " " + v.dump();
  return Fail(fmt::sprintf("json: cannot unmarshal %s into field %s of type %s", what, field, type));
}

// A JSON null leaves the field as it is.
Status read(const Json& v, std::string& out, std::string_view field) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return typeError(v, field, "string");
  out = v.get<std::string>();
  return Ok();
}

Status read(const Json& v, bool& out, std::string_view field) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return typeError(v, field, "bool");
  out = v.get<bool>();
  return Ok();
}

// nlohmann stores non-negative integer literals as unsigned, so signed values are checked against
// both limits and unsigned ones against the maximum only. Floats such as 1.0 are rejected. For
// example, 3000000000 fails for int32 but -1 is accepted.
template <typename Int>
Status readInt(const Json& v, Int& out, std::string_view field, std::string_view type) {
  if (v.is_null()) return Ok();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto x = v.get<std::int64_t>();
    if (x >= std::numeric_limits<Int>::min() && x <= std::numeric_limits<Int>::max()) {
      out = static_cast<Int>(x);
      return Ok();
    }
  } else if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    if (x <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(x);
      return Ok();
    }
  }
  return typeError(v, field, type);
}

Status read(const Json& v, std::int32_t& out, std::string_view field) {
  return readInt(v, out, field, "int32");
}
Status read(const Json& v, std::int64_t& out, std::string_view field) {
  return readInt(v, out, field, "int64");
}

// A null clears the date. Any other value, with its quotes if it is a string, goes as raw JSON
// text to CustomDate::Parse, whose error is returned as it is, without the field name.
Status read(const Json& v, std::optional<CustomDate>& out, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  auto date = CustomDate::Parse(v.dump());
  if (!date) return std::unexpected(date.error());
  out = *date;
  return Ok();
}

// The new list is built apart and assigned only when every element reads, so a bad element leaves
// out unchanged. Element errors carry the list's field name.
Status read(const Json& v, std::vector<std::string>& out, std::string_view field) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) return typeError(v, field, "[]string");
  std::vector<std::string> list;
  for (const auto& item : v) {
    std::string s;
    if (auto st = read(item, s, field); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return Ok();
}

// Calls apply(folded key, value) for each member of an object, in file order; a later
// member with the same key wins, as it would when read one by one.
template <typename Apply>
Status forEachMember(const Json& v, std::string_view type, Apply&& apply) {
  // A value that is not an object is reported with the type name as both field and type. Keys the
  // apply function does not recognise return Ok and are ignored.
  if (!v.is_object()) return typeError(v, type, type);
  for (const auto& [key, value] : v.items()) {
    if (auto st = apply(foldKey(key), value); !st) return st;
  }
  return Ok();
}

// On a match the macro returns from the lambda, so each member sets at most one field. The field
// text is joined from the literals, e.g. "Mailbox.port". Keys are compared after folding, so the
// literals must be lower case.
#define QMX_FIELD(json_key, member, type_name)                    \
  if (key == json_key) return read(value, member, type_name "." json_key)

// A null folder reads as a default folder. Members missing from the JSON keep their
// default-constructed values.
Status readFolder(const Json& v, SenderFolder& f) {
  if (v.is_null()) return Ok();
  return forEachMember(v, "SenderFolder", [&](const std::string& key, const Json& value) -> Status {
    QMX_FIELD("alias", f.Alias, "SenderFolder");
    QMX_FIELD("local", f.Local, "SenderFolder");
    QMX_FIELD("remote", f.Remote, "SenderFolder");
    QMX_FIELD("backup", f.Backup, "SenderFolder");
    QMX_FIELD("remove_backup_files_after", f.RemoveBackupAfter, "SenderFolder");
    QMX_FIELD("disabled", f.Disabled, "SenderFolder");
    QMX_FIELD("disabled_listing", f.DisabledListing, "SenderFolder");
    QMX_FIELD("run_async_after_transfer", f.RunAsync, "SenderFolder");
    QMX_FIELD("run_sync_after_transfer", f.RunSync, "SenderFolder");
    QMX_FIELD("regex", f.Regex, "SenderFolder");
    return Ok();
  });
}

Status readFolder(const Json& v, ReceiveFolder& f) {
  if (v.is_null()) return Ok();
  return forEachMember(v, "ReceiveFolder", [&](const std::string& key, const Json& value) -> Status {
    QMX_FIELD("alias", f.Alias, "ReceiveFolder");
    QMX_FIELD("local", f.Local, "ReceiveFolder");
    QMX_FIELD("remote", f.Remote, "ReceiveFolder");
    QMX_FIELD("endline", f.EndLine, "ReceiveFolder");
    QMX_FIELD("remove_after_copy", f.RemoveAfterCopy, "ReceiveFolder");
    QMX_FIELD("disabled", f.Disabled, "ReceiveFolder");
    QMX_FIELD("disabled_listing", f.DisabledListing, "ReceiveFolder");
    QMX_FIELD("run_async_after_transfer", f.RunAsync, "ReceiveFolder");
    QMX_FIELD("run_sync_after_transfer", f.RunSync, "ReceiveFolder");
    QMX_FIELD("regex", f.Regex, "ReceiveFolder");
    return Ok();
  });
}

// A null value clears the list. Otherwise a fresh list replaces out only when every folder reads.
template <typename Folder>
Status readFolders(const Json& v, std::vector<Folder>& out, std::string_view field) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) return typeError(v, field, "array");
  std::vector<Folder> list;
  for (const auto& item : v) {
    Folder f;
    if (auto st = readFolder(item, f); !st) return st;
    list.push_back(std::move(f));
  }
  out = std::move(list);
  return Ok();
}

Status readMailbox(const Json& v, Mailbox& m) {
  // A mailbox written as null reads as an empty mailbox rather than a missing object.
  if (v.is_null()) return Ok();
  return forEachMember(v, "Mailbox", [&](const std::string& key, const Json& value) -> Status {
    QMX_FIELD("address", m.Address, "Mailbox");
    QMX_FIELD("port", m.Port, "Mailbox");
    QMX_FIELD("user", m.User, "Mailbox");
    QMX_FIELD("password", m.Password, "Mailbox");
    QMX_FIELD("validate_host_key", m.ValidateHostKey, "Mailbox");
    QMX_FIELD("password_authentication", m.PasswordAuthentication, "Mailbox");
    QMX_FIELD("publickey_authentication", m.PublicKeyAuthentication, "Mailbox");
    QMX_FIELD("disabled", m.Disabled, "Mailbox");
    QMX_FIELD("connection_by_proxy", m.ConnectionByProxy, "Mailbox");
    QMX_FIELD("connection_interval", m.ConnectionInterval, "Mailbox");
    QMX_FIELD("sessions", m.Sessions, "Mailbox");
    QMX_FIELD("protocol", m.Protocol, "Mailbox");
    QMX_FIELD("last_connection", m.LastConnection, "Mailbox");
    if (key == "send_folders") return readFolders(value, m.SendFolders, "Mailbox.send_folders");
    if (key == "receive_folders") {
      return readFolders(value, m.ReceiveFolders, "Mailbox.receive_folders");
    }
    return Ok();
  });
}

// Entries are merged into the existing map: a key that is already present is overwritten and any
// other entry is kept. The JSON key becomes the map key.
Status readMailboxes(const Json& v, std::map<std::string, std::shared_ptr<Mailbox>>& out) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return typeError(v, "Config.mailboxes", "map[string]Mailbox");
  for (const auto& [name, value] : v.items()) {
    auto mailbox = std::make_shared<Mailbox>();
    if (auto st = readMailbox(value, *mailbox); !st) return st;
    out[name] = std::move(mailbox);
  }
  return Ok();
}

Status readConfig(const Json& v, Config& c) {
  if (v.is_null()) return Ok();
  return forEachMember(v, "Config", [&](const std::string& key, const Json& value) -> Status {
    QMX_FIELD("version", c.Version, "Config");
    QMX_FIELD("first_execution", c.FirstExecution, "Config");
    QMX_FIELD("transfer_sequence", c.TransferSequence, "Config");
    QMX_FIELD("private_key", c.PrivateKey, "Config");
    QMX_FIELD("private_key_password", c.PrivateKeyPassword, "Config");
    QMX_FIELD("authorized_keys", c.AuthorizedKeys, "Config");
    QMX_FIELD("logs_folder", c.LogsFolder, "Config");
    QMX_FIELD("temporary_folder", c.TemporaryFolder, "Config");
    QMX_FIELD("keys_folder", c.KeysFolder, "Config");
    QMX_FIELD("remove_logs_after", c.RemoveLogsAfter, "Config");
    QMX_FIELD("managers", c.Managers, "Config");
    QMX_FIELD("transfer_agents", c.TransferAgents, "Config");
    QMX_FIELD("transfer_records", c.TransferRecords, "Config");
    QMX_FIELD("deep_folder_list", c.DeepFolderList, "Config");
    QMX_FIELD("http_config_address", c.HTTPConfigAddress, "Config");
    QMX_FIELD("http_config_port", c.HTTPConfigPort, "Config");
    QMX_FIELD("disable_autoupdate", c.DisableAutoupdate, "Config");
    QMX_FIELD("last_update_check", c.LastUpdateCheck, "Config");
    QMX_FIELD("proxy_address", c.ProxyAddress, "Config");
    QMX_FIELD("proxy_port", c.ProxyPort, "Config");
    QMX_FIELD("proxy_tls_enabled", c.ProxyTLSEnabled, "Config");
    QMX_FIELD("proxy_type", c.ProxyType, "Config");
    QMX_FIELD("proxy_user", c.ProxyUser, "Config");
    QMX_FIELD("proxy_password", c.ProxyPassword, "Config");
    // The language lives behind an atomic pointer rather than a plain member. So it is copied out,
    // read into the copy and stored back, and a null keeps the current value.
    if (key == "language") {
      std::string language = c.Language();
      if (auto st = read(value, language, "Config.language"); !st) return st;
      c.SetLanguage(std::move(language));
      return Ok();
    }
    if (key == "mailboxes") return readMailboxes(value, c.Mailboxes);
    return Ok();
  });
}

#undef QMX_FIELD

std::string parseErrorText(const std::exception& e) {
  std::string text = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!text.empty() && text[0] == '[') {
    auto end = text.find("] ");
    if (end != std::string::npos) text = text.substr(end + 2);
  }
  return text;
}

}  // namespace

// Used when no configuration file exists. Paths keep the literal "$Path" prefix joined with the
// platform separator, e.g. "$Path/Logs" where the separator is '/'.
std::unique_ptr<Config> DefaultConfig() {
  auto c = std::make_unique<Config>();
  const std::string sep(1, path_rules::kSeparator);
  c->Version = ClientVersion();
  c->FirstExecution = true;
  c->AuthorizedKeys = "$Path" + sep + "sample" + sep + "authorizedkeys.txt";
  c->PrivateKey = "$Path" + sep + "sample" + sep + "privatekey_rsa_2048.txt";
  c->LogsFolder = "$Path" + sep + "Logs";
  c->TemporaryFolder = "$Path" + sep + "Temp";
  c->KeysFolder = "$Path" + sep + "Keys";
  c->RemoveLogsAfter = 30;
  c->Managers = 10;
  c->TransferAgents = 100;
  c->TransferRecords = 1000;
  c->DeepFolderList = 1;
  // The web manager has no login, so it listens on this computer only unless asked otherwise.
  c->HTTPConfigAddress = "localhost";
  c->HTTPConfigPort = 9010;
  c->SetLanguage("pt-BR");
  return c;
}

// Text is passed through ValidUtf8 before parsing, and anything after the first JSON value is
// ignored. Empty text fails to parse, while the text "null" yields an empty Config. Missing keys
// keep the values of a freshly constructed Config, not those of DefaultConfig.
Result<std::unique_ptr<Config>> ParseConfig(std::string_view text) {
  Json root;
  try {
    std::istringstream in(ValidUtf8(text));
    in >> root;  // reads the first JSON value only
  } catch (const std::exception& e) {
    return Fail(parseErrorText(e));
  }
  auto config = std::make_unique<Config>();
  if (auto st = readConfig(root, *config); !st) return std::unexpected(st.error());
  return config;
}

Result<std::unique_ptr<Config>> LoadConfig(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any child process started while it is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is not an error: the defaults are returned, and nothing is written to disk.
    if (errno == ENOENT) return DefaultConfig();
    return Fail(fmt::sprintf("open %s: %s", path, std::strerror(errno)));
  }
  std::string text;
  char buf[65536];
  while (true) {
    // Reads in 64 KiB chunks until end of file and retries a read cut short by a signal.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, because close may change it.
      int err = errno;
      ::close(fd);
      return Fail(fmt::sprintf("read %s: %s", path, std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseConfig(text);
}

}  // namespace qmx
