/*
 * Edits the configuration from the command line. Each of the four commands registers its options
 * on a FlagSet, parses the arguments, checks the values and applies them to the Config held by the
 * runtime. It then ends with saveAndEnd, which clears FirstExecution and writes the file to
 * runtime.config_path. An option changes an existing setting, mailbox or folder only when it was
 * given on the command line, while a new mailbox or folder takes every option's value, defaults
 * included. Mailboxes are found by name, and folders inside a mailbox by their local and remote
 * paths together; passwords go through protect before being stored.
 */
#include "cli/config_commands.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/crypt.h"
#include "core/flags.h"
#include "core/logger.h"
#include "core/machine_key.h"

namespace qmx::cli {

namespace {

// The configuration fields hold 32-bit numbers: a larger option value would be stored cut
// down to something else, so it fails the option's check instead.
bool fitsInt32(std::int64_t v) {
  // Both ends are inclusive: 2147483647 passes, while 2147483648 fails, and so does -2147483649 at
  // the signed minimum.
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

std::string upper(std::string s) {
  // Each char is passed through unsigned char before toupper, since a negative char value is
  // undefined input for it; for example "sftp" becomes "SFTP".
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string lower(std::string s) {
  // The same conversion downward, used so that an end-line option in any case matches: "Linux"
  // becomes "linux".
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Sub-commands run alone in the process, so they change the configuration without its lock;
// saving takes it.

// The stored form of a password: encrypted under the machine key, or empty.
Result<std::string> protect(const std::string& password) {
  // An empty password stays empty rather than being encrypted, so giving --pwd with no text clears
  // the stored password; an encryption failure comes back as the Result's error.
  if (password.empty()) return std::string();
  return Encrypt(password, MachineKey());
}

void saveAndEnd(Runtime& runtime) {
  Config& c = *runtime.config;
  {
    // FirstExecution is cleared on every saved edit, under the configuration's own mutex.
    std::lock_guard lock(c.Mutex());
    c.FirstExecution = false;
  }
  // A save that fails ends the command with the error message; nothing is retried.
  if (auto saved = c.Save(runtime.config_path); !saved) Log().Fatal(saved.error().message);
}

std::shared_ptr<Mailbox> findMailbox(Runtime& runtime, const std::string& name) {
  // A name that matches no mailbox is reported as fatal, with the name in braces.
  auto mailbox = runtime.config->Mailbox(name);
  if (!mailbox) Log().Fatalf("Mailbox {%s} not found\n", name);
  return *mailbox;
}

// Appends an expression that is not in the list yet; removes the first copy of another.
void editRegex(std::vector<std::string>& list, const FlagSet& flags, const std::string& add,
               const std::string& remove) {
  // Adding needs the option given, non-empty and not already in the list, so this path never adds
  // a duplicate; with {"a","b"}, --addregex a leaves the list unchanged.
  if (flags.Given("addregex") && !add.empty() &&
      std::find(list.begin(), list.end(), add) == list.end()) {
    list.push_back(add);
  }
  // Only the first equal entry goes: with {"a","b"}, --removeregex a leaves {"b"}, and a text not
  // in the list changes nothing. Adding runs before removing, so the same text given to both
  // options ends up absent.
  if (flags.Given("removeregex") && !remove.empty()) {
    auto it = std::find(list.begin(), list.end(), remove);
    if (it != list.end()) list.erase(it);
  }
}

}  // namespace

void processConfig(Runtime& runtime, std::span<const std::string> args) {
  Config& c = *runtime.config;
  // With no arguments the command only prints the whole configuration as JSON and saves nothing.
  if (args.empty()) {
    std::string text = c.ToJsonText();
    text.pop_back();  // the console line adds its own line feed
    Log().Print(text);
    return;
  }

  // The defaults below are never written by themselves: each field is assigned only when
  // flags.Given reports its option, so an option left out keeps the stored setting.
  FlagSet flags("config");
  auto* key = flags.String("key", "", "private key file");
  auto* pwd = flags.String("pwd", "", "private key password");
  auto* authorized = flags.String("authorized", "", "authorized keys file");
  auto* sequence = flags.Int64("sequence", 0, "set transfer sequence");
  auto* logs = flags.String("logs", "", "logs folder");
  auto* keeplogs = flags.Int("keeplogs", 0, "days to keep logs file in folder (0 = do not remove)");
  auto* managers = flags.Int("managers", 10, "max mailbox managers process");
  auto* agents = flags.Int("agents", 10, "max transfer agents");
  auto* deep = flags.Int("deepfolderlist", 0, "deep of folders that will be listed");
  auto* config_address = flags.String("configaddress", "localhost", "HTTP config listener address");
  auto* config_port = flags.Int("configport", 9010, "HTTP config listener port");
  auto* proxy_address = flags.String("proxyaddress", "localhost", "proxy server address");
  auto* proxy_port = flags.Int("proxyport", 8080, "proxy server port");
  auto* proxy_tls = flags.Bool("proxytls", false, "enable tls protocol with proxy server");
  // proxytype is registered so the parser accepts it, but its value is never read.
  flags.String("proxytype", "http", "proxy protocol type");
  auto* proxy_user = flags.String("proxyuser", "", "proxy user");
  auto* proxy_password = flags.String("proxypassword", "", "proxy user password");
  auto* temp = flags.String("temp", "", "folder for temporary files");
  auto* keys = flags.String("keys", "", "keys folder");
  flags.Parse(args);

  if (flags.Given("key")) c.PrivateKey = *key;
  // The password is stored encrypted under the machine key; an empty value stores an empty field.
  if (flags.Given("pwd")) {
    auto stored = protect(*pwd);
    if (!stored) Log().Fatalf("Unable to encrypt private key password. Error: %s\n", stored.error().message);
    c.PrivateKeyPassword = *stored;
  }
  if (flags.Given("authorized")) c.AuthorizedKeys = *authorized;
  if (flags.Given("sequence")) c.TransferSequence = *sequence;
  // An empty folder path is ignored rather than clearing the setting; the same holds for temp and
  // keys below.
  if (flags.Given("logs") && !logs->empty()) c.LogsFolder = *logs;
  if (flags.Given("keeplogs")) {
    // Zero is accepted, as the option's help text describes; negative values and values past
    // 2147483647 are fatal.
    if (*keeplogs < 0 || !fitsInt32(*keeplogs)) Log().Fatal("Days to keep log files invalid");
    c.RemoveLogsAfter = static_cast<std::int32_t>(*keeplogs);
  }
  if (flags.Given("managers")) {
    // Both process counts must be at least 1 and fit in 32 bits.
    if (*managers < 1 || !fitsInt32(*managers)) Log().Fatal("Max managers process invalid");
    c.Managers = static_cast<std::int32_t>(*managers);
  }
  if (flags.Given("agents")) {
    if (*agents < 1 || !fitsInt32(*agents)) Log().Fatal("Max transfer agents invalid");
    c.TransferAgents = static_cast<std::int32_t>(*agents);
  }
  if (flags.Given("deepfolderlist")) {
    if (*deep < 0 || !fitsInt32(*deep)) Log().Fatal("Deep of folders invalid");
    c.DeepFolderList = static_cast<std::int32_t>(*deep);
  }
  if (flags.Given("configaddress")) c.HTTPConfigAddress = *config_address;
  if (flags.Given("configport")) {
    // Ports must lie in 1..65535; that range already fits 32 bits, so no fitsInt32 check is
    // needed.
    if (*config_port < 1 || *config_port > 65535) Log().Fatal("HTTP config listener port invalid");
    c.HTTPConfigPort = static_cast<std::int32_t>(*config_port);
  }
  if (flags.Given("proxyaddress")) c.ProxyAddress = *proxy_address;
  if (flags.Given("proxyport")) {
    if (*proxy_port < 1 || *proxy_port > 65535) Log().Fatal("Proxy server port invalid");
    c.ProxyPort = static_cast<std::int32_t>(*proxy_port);
  }
  if (flags.Given("proxytls")) c.ProxyTLSEnabled = *proxy_tls;
  // HTTP is the only proxy protocol there is.
  c.ProxyType = "http";
  if (flags.Given("proxyuser")) c.ProxyUser = *proxy_user;
  if (flags.Given("proxypassword")) {
    // Same encryption rule as the key password: an empty text is stored empty.
    auto stored = protect(*proxy_password);
    if (!stored) Log().Fatalf("Unable to encrypt proxy user password. Error: %s\n", stored.error().message);
    c.ProxyPassword = *stored;
  }
  if (flags.Given("temp") && !temp->empty()) c.TemporaryFolder = *temp;
  if (flags.Given("keys") && !keys->empty()) c.KeysFolder = *keys;
  saveAndEnd(runtime);
}

void processMailbox(Runtime& runtime, std::span<const std::string> args) {
  FlagSet flags("mailbox");
  auto* name = flags.String("name", "", "mailbox name");
  auto* address = flags.String("address", "", "server address");
  auto* port = flags.Int("port", 22, "server port");
  auto* user = flags.String("user", "", "server user");
  auto* pwd = flags.String("pwd", "", "server user password");
  auto* secure = flags.Bool("secure", false, "enable validation of server public key");
  auto* keyauth = flags.Bool("keyauth", false, "enable public key authentication");
  auto* pwdauth = flags.Bool("pwdauth", false, "enable password authentication");
  auto* interval = flags.Int("interval", 10, "connection interval in minutes");
  auto* sessions = flags.Int("sessions", 4, "max transfer sessions");
  auto* protocol = flags.String("protocol", "SFTP", "connection protocol");
  auto* disable = flags.Bool("disable", false, "disable mailbox transfers");
  auto* useproxy = flags.Bool("useproxy", false, "use proxy server to connect to mailbox");
  flags.Parse(args);

  // Every check runs before any field is assigned or the file saved.
  if (name->empty()) Log().Fatal("Mailbox name not provided");
  if (flags.Given("address") && address->empty()) Log().Fatal("Address not provided");
  // The accepted range is 0..65535 inclusive, checked only when the option is given.
  if (flags.Given("port") && (*port < 0 || *port > 65535)) Log().Fatal("Port invalid");
  // Interval and sessions must be positive and fit in 32 bits; the defaults 10 and 4 pass as well.
  if (flags.Given("interval") && (*interval <= 0 || !fitsInt32(*interval))) {
    Log().Fatal("Connection interval invalid");
  }
  if (flags.Given("sessions") && (*sessions <= 0 || !fitsInt32(*sessions))) {
    Log().Fatal("Max transfer sessions invalid");
  }
  // Upper-cased once so the check and the stored value agree: "sftp" and "Sftp" both become
  // "SFTP".
  const std::string protocol_upper = upper(*protocol);
  if (flags.Given("protocol") && protocol_upper != "SFTP" && protocol_upper != "HTTP") {
    Log().Fatal("Connection protocol invalid");
  }

  Config& c = *runtime.config;
  // An existing mailbox is edited in place through the returned pointer, field by field, for the
  // given options only.
  if (auto existing = c.Mailbox(*name)) {
    Mailbox& m = **existing;
    if (flags.Given("address")) m.Address = *address;
    if (flags.Given("port")) m.Port = static_cast<std::int32_t>(*port);
    if (flags.Given("user")) m.User = *user;
    if (flags.Given("pwd")) {
      auto stored = protect(*pwd);
      if (!stored) Log().Fatal(stored.error().message);
      m.Password = *stored;
    }
    if (flags.Given("secure")) m.ValidateHostKey = *secure;
    if (flags.Given("keyauth")) m.PublicKeyAuthentication = *keyauth;
    if (flags.Given("pwdauth")) m.PasswordAuthentication = *pwdauth;
    if (flags.Given("interval")) m.ConnectionInterval = static_cast<std::int32_t>(*interval);
    if (flags.Given("sessions")) m.Sessions = static_cast<std::int32_t>(*sessions);
    if (flags.Given("useproxy")) m.ConnectionByProxy = *useproxy;
    if (flags.Given("disable")) m.Disabled = *disable;
    saveAndEnd(runtime);
    return;
  }

  // A new mailbox takes every option's value, given or not.
  auto m = std::make_shared<Mailbox>();
  m->Name = *name;
  m->Address = *address;
  m->Port = static_cast<std::int32_t>(*port);
  m->User = *user;
  // With no --pwd, the default empty text passes through protect and the password stays empty.
  auto stored = protect(*pwd);
  if (!stored) Log().Fatalf("Unable to encrypt password. Error: %s\n", stored.error().message);
  m->Password = *stored;
  m->ValidateHostKey = *secure;
  m->PublicKeyAuthentication = *keyauth;
  m->PasswordAuthentication = *pwdauth;
  m->ConnectionInterval = static_cast<std::int32_t>(*interval);
  m->Sessions = static_cast<std::int32_t>(*sessions);
  // The protocol falls back to "SFTP" when not given, the same as the option's default.
  m->Protocol = flags.Given("protocol") ? protocol_upper : "SFTP";
  m->Disabled = *disable;
  m->ConnectionByProxy = *useproxy;
  // AddMailbox decides whether the mailbox can be added; any error it returns is fatal and nothing
  // is saved.
  if (auto added = c.AddMailbox(m); !added) Log().Fatal(added.error().message);
  saveAndEnd(runtime);
}

namespace {

// What the two folder commands share: the options that identify and describe a folder.
struct FolderOptions {
  // The FlagSet takes the command word. Each command fills the pointers below with its own
  // registrations before Parse, and the methods read them only after it.
  explicit FolderOptions(const char* command) : flags(command) {}
  FlagSet flags;
  std::string* mailbox = nullptr;
  std::string* alias = nullptr;
  std::string* local = nullptr;
  std::string* remote = nullptr;
  bool* disable = nullptr;
  bool* disablelisting = nullptr;
  std::string* addregex = nullptr;
  std::string* removeregex = nullptr;
  std::string* runasync = nullptr;
  std::string* runsync = nullptr;
  bool* remove_folder = nullptr;

  // Mailbox, local and remote are required on every call, delete included, because local and
  // remote together identify the folder.
  void checkIdentity() const {
    if (mailbox->empty()) Log().Fatal("Mailbox name not provided");
    if (local->empty()) Log().Fatal("Local folder not provided");
    if (remote->empty()) Log().Fatal("Remote folder not provided");
  }
  // Deleting needs --delete both given and true; given with a false value, it counts as not asked.
  bool deleteRequested() const { return flags.Given("delete") && *remove_folder; }
  // A new folder starts with at most one expression, the --addregex text when given and non-empty;
  // --removeregex has nothing to act on yet.
  std::vector<std::string> newRegex() const {
    if (flags.Given("addregex") && !addregex->empty()) return {*addregex};
    return {};
  }
};

// Serves both folder types, which only need Local and Remote members. The alias plays no part in
// matching, and the result is the first match or list.end().
template <typename Folder>
typename std::vector<Folder>::iterator findFolder(std::vector<Folder>& list, const std::string& local,
                                                  const std::string& remote) {
  return std::find_if(list.begin(), list.end(), [&](const Folder& f) {
    return f.Local == local && f.Remote == remote;
  });
}

}  // namespace

void processSendFolder(Runtime& runtime, std::span<const std::string> args) {
  FolderOptions o("sendfolder");
  o.mailbox = o.flags.String("mailbox", "", "mailbox name");
  o.alias = o.flags.String("alias", "", "folder alias");
  o.local = o.flags.String("local", "", "send folder files");
  o.remote = o.flags.String("remote", "", "reception folder files on server side");
  auto* backup = o.flags.String("backup", "", "move file to backup folder after upload");
  auto* backupdays = o.flags.Int("backupdays", 0, "days to keep files in backup folder");
  o.disable = o.flags.Bool("disable", false, "disable execution of this folder");
  o.disablelisting = o.flags.Bool("disablelisting", false, "disable listing files and folders");
  o.addregex = o.flags.String("addregex", "", "add a regex to filter file names");
  o.removeregex = o.flags.String("removeregex", "", "remove regex to filter file names");
  o.runasync = o.flags.String("runasync", "", "run asynchronous command after transfer");
  o.runsync = o.flags.String("runsync", "", "run synchronous command after transfer");
  o.remove_folder = o.flags.Bool("delete", false, "delete send folder");
  o.flags.Parse(args);
  o.checkIdentity();

  // The mailbox is looked up only after the identity checks pass; a missing one is fatal.
  auto mailbox = findMailbox(runtime, *o.mailbox);
  // Days are checked only where a given --backupdays is used, so a delete never checks them.
  auto checkedDays = [&]() -> std::int32_t {
    if (*backupdays < 0 || !fitsInt32(*backupdays)) {
      Log().Fatal("Days to keep files in backup folder invalid");
    }
    return static_cast<std::int32_t>(*backupdays);
  };

  auto& list = mailbox->SendFolders;
  auto it = findFolder(list, *o.local, *o.remote);
  // A found folder with --delete is erased; otherwise a missing folder is added and a found one is
  // updated.
  if (o.deleteRequested() && it != list.end()) {
    list.erase(it);
  } else if (it == list.end()) {
    SenderFolder f;
    f.Alias = *o.alias;
    f.Local = *o.local;
    f.Remote = *o.remote;
    // The default backup folder is the local path with "Backup" appended and no separator added:
    // local "/data/out" gives "/data/outBackup".
    f.Backup = o.flags.Given("backup") ? *backup : *o.local + "Backup";
    f.RemoveBackupAfter = o.flags.Given("backupdays") ? checkedDays() : 0;
    f.Disabled = *o.disable;
    f.DisabledListing = *o.disablelisting;
    f.RunAsync = *o.runasync;
    f.RunSync = *o.runsync;
    f.Regex = o.newRegex();
    list.push_back(std::move(f));
  } else {
    SenderFolder& f = *it;
    if (o.flags.Given("alias")) f.Alias = *o.alias;
    if (o.flags.Given("backup")) f.Backup = *backup;
    if (o.flags.Given("backupdays")) f.RemoveBackupAfter = checkedDays();
    if (o.flags.Given("disable")) f.Disabled = *o.disable;
    if (o.flags.Given("disablelisting")) f.DisabledListing = *o.disablelisting;
    if (o.flags.Given("runasync")) f.RunAsync = *o.runasync;
    if (o.flags.Given("runsync")) f.RunSync = *o.runsync;
    // Regex edits go through editRegex, which adds or removes single entries instead of replacing
    // the list.
    editRegex(f.Regex, o.flags, *o.addregex, *o.removeregex);
  }
  saveAndEnd(runtime);
}

void processReceiveFolder(Runtime& runtime, std::span<const std::string> args) {
  FolderOptions o("receivefolder");
  o.mailbox = o.flags.String("mailbox", "", "mailbox name");
  o.alias = o.flags.String("alias", "", "folder alias");
  o.local = o.flags.String("local", "", "reception folder files");
  o.remote = o.flags.String("remote", "", "send folder files on server side");
  auto* endline = o.flags.String("endline", "",
                                 "end-of-line conversion for text file (windows or linux)");
  auto* remove = o.flags.Bool("remove", false, "remove file after download");
  o.disable = o.flags.Bool("disable", false, "disable execution of this folder");
  o.disablelisting = o.flags.Bool("disablelisting", false, "disable listing files and folders");
  o.addregex = o.flags.String("addregex", "", "add a regex to filter file names");
  o.removeregex = o.flags.String("removeregex", "", "remove regex to filter file names");
  o.runasync = o.flags.String("runasync", "", "run asynchronous command after transfer");
  o.runsync = o.flags.String("runsync", "", "run synchronous command after transfer");
  o.remove_folder = o.flags.Bool("delete", false, "delete reception folder");
  o.flags.Parse(args);
  o.checkIdentity();

  // Case is ignored and any other text becomes empty: "Windows" gives "windows", while "mac" or an
  // empty option gives "".
  std::string end_line = lower(*endline);
  if (end_line != "linux" && end_line != "windows") end_line.clear();

  auto mailbox = findMailbox(runtime, *o.mailbox);
  auto& list = mailbox->ReceiveFolders;
  auto it = findFolder(list, *o.local, *o.remote);
  // The same three cases as for send folders, applied to ReceiveFolders.
  if (o.deleteRequested() && it != list.end()) {
    list.erase(it);
  } else if (it == list.end()) {
    ReceiveFolder f;
    f.Alias = *o.alias;
    f.Local = *o.local;
    f.Remote = *o.remote;
    f.EndLine = end_line;
    f.RemoveAfterCopy = *remove;
    f.Disabled = *o.disable;
    f.DisabledListing = *o.disablelisting;
    f.RunAsync = *o.runasync;
    f.RunSync = *o.runsync;
    f.Regex = o.newRegex();
    list.push_back(std::move(f));
  } else {
    ReceiveFolder& f = *it;
    // Given with an unrecognised value, this clears a stored conversion, since end_line was
    // emptied above.
    if (o.flags.Given("endline")) f.EndLine = end_line;
    if (o.flags.Given("alias")) f.Alias = *o.alias;
    if (o.flags.Given("remove")) f.RemoveAfterCopy = *remove;
    if (o.flags.Given("disable")) f.Disabled = *o.disable;
    if (o.flags.Given("disablelisting")) f.DisabledListing = *o.disablelisting;
    if (o.flags.Given("runasync")) f.RunAsync = *o.runasync;
    if (o.flags.Given("runsync")) f.RunSync = *o.runsync;
    editRegex(f.Regex, o.flags, *o.addregex, *o.removeregex);
  }
  saveAndEnd(runtime);
}

}  // namespace qmx::cli
