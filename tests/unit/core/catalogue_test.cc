/*
 * Pins down the translation catalogue from the outside. CatalogueKeys must list exactly
 * kListedKeys in order, and LanguageForID must give a real text for each key in pt-BR and en-US
 * but the not-found marker for any other key or language code. Languages must map codes to display
 * names, and ResolveLanguage must accept only exact codes or names. Placeholder agreement is
 * checked with a regex of its own, kExactTexts freezes texts matched verbatim elsewhere, and a
 * last test repeats lookups from several threads.
 */
#include "core/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qmx {
namespace {

// Every key the web pages and automatic configuration may ask for, in the catalogue's order.
constexpr std::string_view kListedKeys[] = {
    "Sorry",
    "Done",
    "Warning",
    "IPOrDNS",
    "Download",
    "InUse",
    "Back",
    "Key",
    "Note",
    "Days",
    "Command",
    "User",
    "Password",
    "Port",
    "Port2",
    "Sample",
    "Folder",
    "Path",
    "Hostname",
    "Sessions",
    "Name",
    "Minutes",
    "File",
    "LastChange",
    "Size",
    "Options",
    "Open",
    "ClearTransfers",
    "ClearLogs",
    "CreateKey",
    "PathAndFile",
    "Backup",
    "Mailbox",
    "Mailboxes",
    "Search",
    "Transfers",
    "ManualSend",
    "Waiting",
    "ago",
    "LocalFolder",
    "RemoteFolder",
    "Start",
    "End",
    "Send",
    "Receive",
    "Sending",
    "Sent",
    "ErrorOnSend",
    "Receiving",
    "ErrorOnReceiving",
    "Received",
    "Settings",
    "SSHKeys",
    "Logs",
    "Help",
    "Version",
    "NewMailbox",
    "FoldersNotConfigured",
    "New",
    "Active",
    "Inactive",
    "ConectivityTest",
    "AddSendFolder",
    "AddReceptionFolder",
    "ConfigureFolders",
    "ImportKey",
    "Configure",
    "LastConnection",
    "SendFolders",
    "ReceptionFolders",
    "Save",
    "Delete",
    "Enabled",
    "Disable",
    "Proxy",
    "GeneralSettings",
    "ExistingKeys",
    "Language",
    "Address",
    "LanguageDescription",
    "HTTPAddressSetting",
    "HTTPAddressSettingDescription",
    "HTTPPortSetting",
    "HTTPPortSettingDescription",
    "TransferSequence",
    "TransferSequenceDescription",
    "TransferManager",
    "TransferManagerDescription",
    "TransferAgents",
    "TransferAgentsDescription",
    "TransferRecords",
    "TransferRecordsDescription",
    "DeepFolderList",
    "DeepFolderListDescription",
    "TemporaryFolder",
    "TemporaryFolderDescription",
    "DisableAutoUpdate",
    "DisableAutoUpdateDescription",
    "KeysFolder",
    "KeysFolderDescription",
    "PrivateKey",
    "PrivateKeyDescription1",
    "PrivateKeyDescription2",
    "PrivateKeyPassword",
    "PrivateKeyPasswordDescription",
    "AuthorizedKeys",
    "AuthorizedKeysDescription",
    "ProxyServerAddress",
    "ProxyServerAddressDescription",
    "ProxyServerPort",
    "ProxyServerPortDescription",
    "ProxyTLSEnabled",
    "ProxyTLSEnabledDescription",
    "ProxyType",
    "ProxyTypeDescription1",
    "ProxyTypeDescription2",
    "ProxyTypeDescription3",
    "ProxyUser",
    "ProxyUserDescription",
    "ProxyPassword",
    "ProxyPasswordDescription",
    "LogFilesPath",
    "LogFilesPathDescription",
    "RemoveLogsAfter",
    "RemoveLogsAfterDescription",
    "Algorithm",
    "AlgorithmDescription",
    "NewKeyPassowrd",
    "NewKeyPassowrdDescription",
    "UseNewKey",
    "UseNewKeyNote",
    "HelpCommandsForCommandLine",
    "HelpAutoConfig",
    "HelpAutoConfigNote",
    "HelpShowCurrentConfig",
    "HelpStartTransfers",
    "HelpStartTransfersBatch",
    "HelpStartTransfersBackground",
    "HelpStartConnectivityTest",
    "HelpInstallService",
    "HelpRemoveService",
    "HelpTestConnection1",
    "HelpTestConnection2",
    "HelpConfigDirectories",
    "HelpCreateSSHKey",
    "HelpCreateSSHKeyUse",
    "HelpConfigPrivateAndAutorizedKey",
    "HelpConfigNewMailbox",
    "HelpConfigSendFolder",
    "HelpSendFolderAlias",
    "HelpConfigReceiveFolder",
    "HelpReceiveFolderAlias",
    "HelpAutorizedKeyFile",
    "HelpAutorizedKeyFileNote",
    "SampleFile",
    "HelpPrivateKeyNote1",
    "HelpPrivateKeyNote2",
    "HelpPrivateKeyNote3",
    "SupportedFormats",
    "HelpFileToBatchMode",
    "HelpFileToBatchModeNote1",
    "HelpFileToBatchModeNote2",
    "HelpFileEncryption",
    "HelpFileEncryptionNote1",
    "HelpToEncryptFile",
    "HelpToDecryptFile",
    "HelpFileEncryptionNote2",
    "HelpFileConvert",
    "HelpFileConvertNote1",
    "HelpToConvertFileWindows",
    "HelpToConvertFileLinux",
    "UnableToReadTemplateDirectory",
    "MailboxName",
    "MailboxNameDescription",
    "ServerAddress",
    "ServerAddressDescription",
    "ServerPort",
    "ServerPortDescription",
    "UserAccess",
    "UserAccessDescription",
    "PasswordAccess",
    "PasswordDescription",
    "MaxSessions",
    "MaxSessionsDescription",
    "ConnectionInterval",
    "ConnectionIntervalDescription",
    "DisableMailbox",
    "AuthenticatePassword",
    "ValidatePulicKey",
    "AuthenticatePublicKey",
    "UseProxy",
    "Identification",
    "ReceptionFolder",
    "SendFolder",
    "DisplayName",
    "DisplayNameDescription",
    "LocalFolderDescriptionForReception",
    "LocalFolderDescriptionForSend",
    "FolderPath",
    "RemoteFolderDescriptionForReceive",
    "RemoteFolderDescriptionForSend",
    "BackupFolderDescription",
    "RemoveFilesAfter",
    "RemoveFilesAfterDescription",
    "RunAsynchronousCommandForReceive",
    "RunAsynchronousCommandForReceiveDescription",
    "RunAsynchronousCommandForSend",
    "RunAsynchronousCommandForSendDescription",
    "RunSynchronousCommandForReceive",
    "RunSynchronousCommandForReceiveDescription",
    "RunSynchronousCommandForSend",
    "RunSynchronousCommandForSendDescription",
    "RunCommandDescription",
    "programpath",
    "localfile",
    "remotefile",
    "processnumber",
    "filenumber",
    "transfermode",
    "mailboxname",
    "connectionuser",
    "startdatetime",
    "enddatetime",
    "filechangetime",
    "transferstatus",
    "totaltransferbytes",
    "DisableReception",
    "DisableSend",
    "DisableListFolder",
    "RemoveAfterCopy",
    "InitialConfiguration",
    "UserNameNotEntered",
    "MailboxNotEntered",
    "MailboxNotFound",
    "UnableToSetupMailbox",
    "NoNewFoldersFound",
    "ConfigurationFailed",
    "NewSingleSendFolder",
    "NewMultSendFolder",
    "NewSingleReceiveFolder",
    "NewMultReceiveFolder",
    "ConfigurationCompletedSuccessfully",
    "PrivateKeyNotConfigured",
    "UnableToReadSSHPrivateKey",
    "PublicKeyImportFailed",
    "PublicKeyImportSuccess",
    "ReceptionFolderNotEntered",
    "ReceptionFolderNotFound",
    "ReceptionFolderAddedToQueue",
    "MailboxNotFoundForConnectionTest",
    "MailboxNotFoundForSendReceive",
    "SendReceiveSucess",
    "UnableToExecuteMailboxDisabled",
    "ConnectionTestError",
    "ConnectionTestSuccess",
    "TotalFilesToSend",
    "TotalFilesToReceive",
    "TransfersDeleted",
    "UnableToReadLogFolder",
    "FilesDeletedSuccessfully",
    "LogFileNotEntered",
    "LogFileNotFound",
    "UnableToSendFile",
    "UnableToReadDirectory",
    "SendFolderNotFound",
    "SendFileNotEntered",
    "UnableToReadFileStats",
    "FileAlreadyInTransferQueue",
    "FileAddedToTransferQueue",
    "InvalidHTTPConfigPort",
    "InvalidTransferSequence",
    "InvalidTransferManagers",
    "InvalidTransferAgents",
    "InvalidTransferRecords",
    "InvalidFileDeepList",
    "FailedToEncryptPrivateKey",
    "InvalidProxyServerPort",
    "ProxyAuthenticationTypeNotSuported",
    "FailedToEncrytProxyPassword",
    "LogFolderNotEntered",
    "InvalidLogFileDaysToRemove",
    "InvalidLanguage",
    "ConfigSavedSuccessfully",
    "OperationNotSupported",
    "UnableToReadKeys",
    "UnableToCreateKeysFolder",
    "KeyAlgorithmNotSupported",
    "UnableToCreateKey",
    "UnableToExportKey",
    "UnableToWritePrivateKey",
    "UnableToWritePublicKey",
    "UnableToEncrypPassword",
    "KeyCreatedAndImportedSucessfully",
    "KeyCreatedSucessfully",
    "MailboxSettings",
    "ServerAddressNotEntered",
    "InvalidServerPort",
    "FailedToEncrytMailboxPassword",
    "InvalidMaxSessions",
    "InvalidConnectionInterval",
    "MailboxSavedSuccessfully",
    "MailboxDeletedSuccessfully",
    "MailboxSendFolderSettings",
    "LocalFolderNotEntered",
    "RemoteFolderNotEntered",
    "InvalidBackupDays",
    "SendFolderSavedSuccessfully",
    "NoFoldersToRemove",
    "SendFolderDeletedSuccessfully",
    "MailboxReceiveFolderSettings",
    "ReceiveFolderSavedSuccessfully",
    "ReceiveFolderDeletedSuccessfully",
    "PasswordReceivedToAccessMailbox",
    "UserAccessHelpWithCase",
    "FirstExecutionNote",
    "AutoConfigEnvironmentProduction",
    "AutoConfigEnvironmentTest",
    "AutoConfigUploadFolder",
    "AutoConfigDownloadFolder",
    "AutoConfigErrorFolder",
    "SendAndReceive",
    "EndLineConversion",
    "EndLineConversionDescription",
    "EndLine",
    "EndLineWindows",
    "EndLineLinux",
    "EndLineBinary",
    "HelpFileInfo",
    "HelpFileInfoNote1",
    "HelpFileInfoOneFile",
    "HelpFileInfoNFile",
    "VersionPending",
    "About",
    "AboutVersion",
    "AboutPlataform",
    "AboutInstallationFolder",
};

// One pinned entry: the key is looked up unchanged, pt_br is the text expected from
// LanguageForID("pt-BR", key) and en_us the one from LanguageForID("en-US", key), compared byte
// for byte. All three views point at string literals, so the constexpr table never dangles.
struct ExactText {
  std::string_view key;
  std::string_view pt_br;
  std::string_view en_us;
};

// Texts that request handlers, automatic configuration (folder names stored in config.json) and
// the template functions depend on word for word.
constexpr ExactText kExactTexts[] = {
    {"Sorry", "Desculpe", "Sorry"},
    {"Done", "Feito", "Done"},
    {"Warning", "Atenção", "Warning"},
    {"Mailboxes", "Caixas Postais", "Mailboxes"},
    {"Transfers", "Transferências", "Transfers"},
    {"ManualSend", "Envio Manual", "Manual Send"},
    {"Send", "Enviar", "Send"},
    {"Receive", "Receber", "Receive"},
    {"Settings", "Configuração", "Settings"},
    {"SSHKeys", "Chaves SSH", "SSH Keys"},
    {"Help", "Ajuda", "Help"},
    {"UnableToReadTemplateDirectory", "Não foi possível ler o diretório de templates. Erro: %s",
     "Unable to read template directory. Erro: %s"},
    {"InitialConfiguration", "Configuração Inicial", "Initial setting"},
    {"UserNameNotEntered", "Nome de usuário não informado.", "Username not entered."},
    {"MailboxNotEntered", "Caixa postal não informada.", "Mailbox not entered."},
    {"MailboxNotFound", "Caixa postal {%s} não encontrada.", "Mailbox {%s} not found."},
    {"UnableToSetupMailbox", "Não foi possível configurar a caixa {%s}. Erro: %s",
     "Could not configure box {%s}. Error: %s"},
    {"NoNewFoldersFound", "Não há novas pastas para serem configuradas.",
     "There are no new folders to set up."},
    {"ConfigurationFailed", "Falha na configuração. Erro:", "Setup failed. Error:"},
    {"NewSingleSendFolder", "%d nova pasta de envio", "%d new upload folder"},
    {"NewMultSendFolder", "%d novas pastas de envio", "%d new upload folders"},
    {"NewSingleReceiveFolder", "%d nova pasta de recepção", "%d new download folder"},
    {"NewMultReceiveFolder", "%d novas pastas de recepção", "%d new download folders"},
    {"ConfigurationCompletedSuccessfully", "Configuração realizada com sucesso de %s.",
     "Configuration successful from %s."},
    {"PrivateKeyNotConfigured", "A chave privada não foi configurada.",
     "Private key has not been configured."},
    {"UnableToReadSSHPrivateKey", "Não foi possível ler a chave privada SSH. Erro: %s",
     "Could not read SSH private key. Error: %s"},
    {"PublicKeyImportFailed", "Falha na importação da chave pública em {%s}. Erro: %s",
     "Failed to import public key on {%s}. Error: %s"},
    {"PublicKeyImportSuccess", "Chave importada com sucesso.", "Key imported successfully."},
    {"ReceptionFolderNotEntered", "Pasta de recepção dos arquivos não informada.",
     "Files receiving folder not entered."},
    {"ReceptionFolderNotFound", "Pasta de recepção {%s} não encontrada.",
     "Download folder {%s} not found."},
    {"ReceptionFolderAddedToQueue", "Pasta adicionada na fila de transmissão.",
     "Folder added to the transmission queue."},
    {"MailboxNotFoundForConnectionTest",
     "Não foi informada a caixa postal para o teste de conectividade.",
     "The mailbox was not provided for the connectivity test."},
    {"MailboxNotFoundForSendReceive",
     "Não foi informada a caixa postal para enviar e receber arquivos.",
     "The mailbox was not provided for upload and download files."},
    {"SendReceiveSucess", "Processo para envio e recepção requisitado com sucesso.",
     "Process for sending and receiving successfully requested."},
    {"UnableToExecuteMailboxDisabled", "Não pode ser executado, a caixa postal {%s} esta inativa.",
     "Cannot be executed, mailbox {%s} is inactive."},
    {"ConnectionTestError", "Teste realizado com erro. Erro: %s",
     "Test performed with error. Error: %s"},
    {"ConnectionTestSuccess", "Teste realizado com sucesso, verifique o log para mais detalhes.",
     "Test performed successfully, check log for more details."},
    {"TotalFilesToSend", "Total de arquivos para enviar", "Total files to send"},
    {"TotalFilesToReceive", "Total de arquivos para receber", "Total files to receive"},
    {"TransfersDeleted", "Transmissões removidas", "Transfers deleted"},
    {"UnableToReadLogFolder", "Não foi possível ler o diretório de logs. Erro: %s",
     "Unable to read logs folder. Error: %s"},
    {"FilesDeletedSuccessfully", "Arquivos removidos com sucesso", "Files deleted successfully"},
    {"LogFileNotEntered", "Arquivo de log não informado", "Log file not entered"},
    {"LogFileNotFound", "Não foi possível localizar o arquivo solicitado. Erro: %s",
     "Could not find requested file. Error: %s"},
    {"UnableToSendFile", "Não foi possível concluir o envio do arquivo solicitado. Erro: %s",
     "Could not complete upload of requested file. Error: %s"},
    {"UnableToReadDirectory", "Não foi possível ler o diretório. Erro: %s",
     "Unable to read directory. Error: %s"},
    {"SendFolderNotFound", "Pasta de envio {%s} não encontrada.", "Upload folder {%s} not found"},
    {"SendFileNotEntered", "Arquivo a ser enviado não informado.", "File to be sent not entered."},
    {"UnableToReadFileStats", "Não foi possível ler os dados do arquivo. Erro: %s",
     "Could not read data from file. Error: %s"},
    {"FileAlreadyInTransferQueue", "Arquivo {%s} já adicionado na fila de transmissão.",
     "File {%s} already added to transmission queue."},
    {"FileAddedToTransferQueue", "Arquivo {%s} adicionado na fila de transmissão.",
     "File {%s} added to transfer queue."},
    {"InvalidHTTPConfigPort", "Porta do configurador HTTP inválida.",
     "Invalid HTTP configurator port."},
    {"InvalidTransferSequence", "Sequencia de transmissão inválida.", "Invalid transfer sequence."},
    {"InvalidTransferManagers", "Quantidade de gerenciadores de transmissão inválida.",
     "Invalid number of transfer managers."},
    {"InvalidTransferAgents", "Quantidade de agentes de transmissão inválida.",
     "Invalid number of transfer agents."},
    {"InvalidTransferRecords", "Quantidade de registros de transmissão inválida.",
     "Invalid number of transfer records."},
    {"InvalidFileDeepList", "Nível de profundidade de listagem de diretórios inválido.",
     "Invalid directory listing depth level."},
    {"FailedToEncryptPrivateKey", "Falha na encriptação da senha da chave privada. Erro: %s",
     "Encryption of private key password failed. Error: %s"},
    {"InvalidProxyServerPort", "Porta do servidor de proxy inválida.",
     "Invalid proxy server port."},
    {"ProxyAuthenticationTypeNotSuported",
     "Tipo de autenticação no servidor de proxy não suportado.",
     "Authentication type on proxy server not supported."},
    {"FailedToEncrytProxyPassword", "Falha na encriptação da senha do usuário de proxy. Erro: %s",
     "Encryption of proxy user password failed. Error: %s"},
    {"LogFolderNotEntered", "É necessário informar um diretório para os arquivos de log.",
     "It is necessary to provide a folder for the log files."},
    {"InvalidLogFileDaysToRemove", "Quantidade de dias para remoção dos arquivos de log inválida.",
     "Invalid number of days to delete log files."},
    {"InvalidLanguage", "É necessário informar um idioma válido.",
     "It is necessary to provide a valid language."},
    {"ConfigSavedSuccessfully", "Configurações salvas com sucesso.",
     "Settings saved successfully."},
    {"OperationNotSupported", "Operação {%s} não suportada.", "Operation {%s} not supported."},
    {"UnableToReadKeys", "Não foi possível ler as chaves. Erro: %s",
     "Unable to read keys. Error: %s"},
    {"UnableToCreateKeysFolder", "Não foi possível criar o diretório de chaves. Erro: %s",
     "Could not create keys folder. Error: %s"},
    {"KeyAlgorithmNotSupported", "Algoritmo {%s} não suportado", "Algorithm {%s} not supported"},
    {"UnableToCreateKey", "Não foi possível criar a chave. Erro: %s",
     "Could not create key. Error: %s"},
    {"UnableToExportKey", "Não foi possível exportar a chave. Erro: %s",
     "Unable to export key. Error: %s"},
    {"UnableToWritePrivateKey", "Não foi possível gravar a chave privada. Erro: %s",
     "Could not save private key. Error: %s"},
    {"UnableToWritePublicKey", "Não foi possível gravar a chave pública. Erro: %s",
     "Could not save public key. Error: %s"},
    {"UnableToEncrypPassword", "Não foi possível encriptar a senha. Erro: %s",
     "Unable to encrypt password. Error: %s"},
    {"KeyCreatedAndImportedSucessfully", "Chave %s criada e importada com sucesso.",
     "Key %s successfully created and imported."},
    {"KeyCreatedSucessfully", "Chave %s criada com sucesso.", "Key %s successfully created."},
    {"MailboxSettings", "Configurações de Caixa Postal", "Mailbox Settings"},
    {"ServerAddressNotEntered", "Endereço do servidor não informado", "Server address not entered"},
    {"InvalidServerPort", "Porta do servidor inválida.", "Invalid server port."},
    {"FailedToEncrytMailboxPassword", "Falha na encriptação da senha da caixa postal. Erro: %s",
     "Encryption of mailbox password failed. Error: %s"},
    {"InvalidMaxSessions", "Máximo de sessões inválido.", "Invalid session max."},
    {"InvalidConnectionInterval", "Intervalo de conexão inválido.", "Invalid connection interval."},
    {"MailboxSavedSuccessfully", "Caixa postal {%s} salva com sucesso.",
     "Mailbox {%s} saved successfully."},
    {"MailboxDeletedSuccessfully", "Caixa postal {%s} removida com sucesso.",
     "Mailbox {%s} deleted successfully."},
    {"MailboxSendFolderSettings", "Configurações de Caixa Postal - Pastas de Envio",
     "Mailbox Settings - Upload Folders"},
    {"LocalFolderNotEntered", "Pasta local não informada", "Local folder not entered"},
    {"RemoteFolderNotEntered", "Pasta remota não informada", "Remote folder not entered"},
    {"InvalidBackupDays", "Quantidade de dias para manter os arquivos de backup inválida.",
     "Invalid number of days to keep backup files."},
    {"SendFolderSavedSuccessfully", "Pasta de envio {%s} salva com sucesso.",
     "Upload folder {%s} saved successfully."},
    {"NoFoldersToRemove", "Não há pasta para ser removida.", "There is no folder to remove."},
    {"SendFolderDeletedSuccessfully", "Pasta de envio {%s} removida com sucesso.",
     "Upload folder {%s} deleted successfully."},
    {"MailboxReceiveFolderSettings", "Configurações de Caixa Postal - Pastas de Recepção",
     "Mailbox Settings - Download Folders"},
    {"ReceiveFolderSavedSuccessfully", "Pasta de recepção {%s} salva com sucesso.",
     "Download folder {%s} saved successfully."},
    {"ReceiveFolderDeletedSuccessfully", "Pasta de recepção {%s} removida com sucesso.",
     "Download folder {%s} deleted successfully."},
    {"AutoConfigEnvironmentProduction", "Prod", "Prod"},
    {"AutoConfigEnvironmentTest", "Teste", "Test"},
    {"AutoConfigUploadFolder", "Remessa %s (%s)", "Upload %s (%s)"},
    {"AutoConfigDownloadFolder", "Retorno %s (%s)", "Download %s (%s)"},
    {"AutoConfigErrorFolder", "Arquivos com erros", "Files with errors"},
    {"VersionPending", "pendente validação da versão", "version validation pending"},
    {"About", "Sobre", "About"},
};

// The printf conversions of a text, in order, worked out independently of the catalogue's own
// compile-time check.
std::vector<std::string> Placeholders(std::string_view text) {
  // A conversion is a '%', any flags from "-+ #0", optional width digits, an optional precision of
  // '.' and digits, then one letter or a second '%'. For "%d novas pastas" this yields {"%d"},
  // "%5.2f" matches whole and "%%" gives one match, while a '%' at the very end of a text matches
  // nothing. As a function-local static it is compiled once, with thread-safe initialisation.
  static const std::regex kConversion(R"(%[-+ #0]*[0-9]*(\.[0-9]+)?[a-zA-Z%])");
  std::vector<std::string> found;
  // std::sregex_iterator works on std::string iterators, which string_view iterators are not, so
  // the text is copied; the copy must outlive the loop because the iterators point into it.
  const std::string copy(text);
  // Matches are found left to right without overlap, and a default-constructed iterator marks the
  // end.
  for (auto it = std::sregex_iterator(copy.begin(), copy.end(), kConversion);
       it != std::sregex_iterator(); ++it) {
    // str() copies the matched characters, so the result does not refer to copy once it goes away.
    found.push_back(it->str());
  }
  // A text with no conversion, such as "Sorry", gives an empty vector.
  return found;
}

TEST(Catalogue, ListsEveryKeyInOrder) {
  const std::span<const std::string_view> keys = CatalogueKeys();
  // The whole sequence is compared, so a missing, extra, duplicated or reordered key fails, and
  // the failure prints both lists.
  EXPECT_EQ(std::vector<std::string_view>(keys.begin(), keys.end()),
            std::vector<std::string_view>(std::begin(kListedKeys), std::end(kListedKeys)));
}

// For every listed key, both languages must return real text with the same conversions in the same
// order, using only %s or %d and no '%' outside a conversion.
TEST(Catalogue, EveryKeyHasBothTextsWithTheSamePlaceholders) {
  for (std::string_view key : kListedKeys) {
    SCOPED_TRACE(key);
    // Both languages are looked up by their exact codes; any other spelling would return the
    // marker, as a later test shows.
    const std::string_view pt_br = LanguageForID("pt-BR", key);
    const std::string_view en_us = LanguageForID("en-US", key);
    // Empty text and the marker are both rejected, so a key missing its translation in either
    // language fails here.
    EXPECT_FALSE(pt_br.empty());
    EXPECT_FALSE(en_us.empty());
    EXPECT_NE(pt_br, kTextNotFound);
    EXPECT_NE(en_us, kTextNotFound);
    const std::vector<std::string> placeholders = Placeholders(pt_br);
    // Order matters because fmt::sprintf fills arguments by position, so "%d ... %s" in one
    // language against "%s ... %d" in the other fails. "Caixa postal {%s} não encontrada." and
    // "Mailbox {%s} not found." both give {"%s"} and pass.
    EXPECT_EQ(placeholders, Placeholders(en_us));
    // Callers fill texts with fmt::sprintf: only text and integer values, and no stray '%'.
    for (const std::string& placeholder : placeholders) {
      // Flags, widths, precisions and "%%" are all refused, for example "%5d" or "%.2f".
      EXPECT_TRUE(placeholder == "%s" || placeholder == "%d") << placeholder;
    }
    // Counting raw '%' characters catches what the regex skips or merges. A text ending in "100%"
    // has one '%' but no conversion, and "%%" has two '%' for one match, so both fail even when
    // the two languages agree.
    EXPECT_EQ(std::count(pt_br.begin(), pt_br.end(), '%'), std::ssize(placeholders)) << pt_br;
    EXPECT_EQ(std::count(en_us.begin(), en_us.end(), '%'), std::ssize(placeholders)) << en_us;
  }
}

// Each pinned text must match exactly, punctuation and spacing included; the English "Upload
// folder {%s} not found" has no final period and must stay that way.
TEST(Catalogue, TextsReliedOnAreWordForWord) {
  for (const ExactText& expected : kExactTexts) {
    SCOPED_TRACE(expected.key);
    // SCOPED_TRACE tags any failure with its key, and because EXPECT does not stop the loop, both
    // languages are checked even when the first one differs.
    EXPECT_EQ(LanguageForID("pt-BR", expected.key), expected.pt_br);
    EXPECT_EQ(LanguageForID("en-US", expected.key), expected.en_us);
  }
}

// The empty key, case variants, a trailing space and the marker's own spelling used as a key must
// all miss in both languages, so lookup is exact.
TEST(Catalogue, UnknownKeyIsNotFoundInEitherLanguage) {
  for (std::string_view key :
       {"", "NoSuchKey", "mailboxNotFound", "MAILBOXNOTFOUND", "MailboxNotFound ", "!NOT_FOUND"}) {
    SCOPED_TRACE(key);
    // The literal is compared here rather than kTextNotFound, so these cases also pin the marker's
    // spelling.
    EXPECT_EQ(LanguageForID("pt-BR", key), "!NOT_FOUND");
    EXPECT_EQ(LanguageForID("en-US", key), "!NOT_FOUND");
  }
}

TEST(Catalogue, LanguageOutsideTheListFindsNoText) {
  // Only exact codes select a language; names and other spellings are for ResolveLanguage.
  for (std::string_view language : {"", "fr-FR", "en-us", "pt-br", "en", "English", "Português"}) {
    SCOPED_TRACE(language);
    // The full key list is tried for every language, so no single key may be found under a
    // near-miss code.
    for (std::string_view key : kListedKeys) {
      // ASSERT_EQ ends the whole test at the first hit, so one wrong language reports one failure
      // instead of several hundred.
      ASSERT_EQ(LanguageForID(language, key), "!NOT_FOUND") << key;
    }
  }
}

// "MailboxName" and "mailboxname" are separate keys with different texts in both languages, so any
// case folding in lookup would make one hide the other.
TEST(Catalogue, KeysAreCaseSensitive) {
  for (std::string_view language : {"pt-BR", "en-US"}) {
    SCOPED_TRACE(language);
    const std::string_view label = LanguageForID(language, "MailboxName");
    const std::string_view variable = LanguageForID(language, "mailboxname");
    EXPECT_NE(label, kTextNotFound);
    EXPECT_NE(variable, kTextNotFound);
    EXPECT_NE(label, variable);
  }
}

// Copying into a std::map sorts by code, so the check ignores the order in which Languages lists
// them but still requires exactly these two codes with these display names.
TEST(Catalogue, LanguagesListsCodesWithDisplayNames) {
  const std::map<std::string, std::string> languages(Languages().begin(), Languages().end());
  EXPECT_EQ(languages,
            (std::map<std::string, std::string>{{"en-US", "English"}, {"pt-BR", "Português"}}));
}

// Only an exact code or an exact display name resolves. Changed case, a leading space, a missing
// accent, an unknown name and the empty string all give nullopt, which leaves any fallback to the
// caller.
TEST(Catalogue, ResolveLanguageAcceptsExactCodesAndDisplayNames) {
  struct Case {
    std::string_view value;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"English", "en-US"},     {"en-US", "en-US"},          {"Português", "pt-BR"},
      {"pt-BR", "pt-BR"},       {"en-us", std::nullopt},     {"english", std::nullopt},
      {"PT-BR", std::nullopt},  {"French", std::nullopt},    {"", std::nullopt},
      {" en-US", std::nullopt}, {"Portugues", std::nullopt},
  };
  for (const Case& c : cases) {
    // The value is printed in quotes so that an empty or space-led input stays visible in a
    // failure message.
    EXPECT_EQ(ResolveLanguage(c.value), c.code) << "value: \"" << c.value << "\"";
  }
}

TEST(Catalogue, LookupsFromManyThreadsSeeTheSameTexts) {
  // Pages are rendered in parallel and read the catalogue without a lock; every reader must see
  // the complete catalogue, however the first lookups interleave.
  constexpr int kThreads = 4;
  // Each thread writes only its own inner vector, so the test needs no lock of its own; the outer
  // vector is sized before any thread starts and never grows.
  std::vector<std::vector<std::string_view>> seen(kThreads);
  {
    // The threads join when this vector is destroyed at the end of the block, so every seen vector
    // is complete before the checks run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Even threads read Portuguese and odd ones English, so the first lookups in both
        // languages can run at the same time.
        const std::string_view language = t % 2 == 0 ? "pt-BR" : "en-US";
        // Each thread walks every key in list order and appends one text per key, so seen[t][i]
        // belongs to kListedKeys[i].
        for (std::string_view key : kListedKeys) seen[t].push_back(LanguageForID(language, key));
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    const std::string_view language = t % 2 == 0 ? "pt-BR" : "en-US";
    // Stopping on a short vector keeps the indexing of seen[t] and kListedKeys below in range.
    ASSERT_EQ(seen[t].size(), std::size(kListedKeys));
    for (std::size_t i = 0; i < seen[t].size(); ++i) {
      // Each text seen under contention must equal a lookup made afterwards on this thread alone.
      // string_view equality compares contents, so equal texts at different addresses still pass.
      EXPECT_EQ(seen[t][i], LanguageForID(language, kListedKeys[i]));
      EXPECT_NE(seen[t][i], kTextNotFound);
    }
  }
}

}  // namespace
}  // namespace qmx
