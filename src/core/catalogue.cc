/*
 * Holds every user-facing text in one constexpr table, with a Portuguese and an English version
 * per key. The build fails unless the table keeps its rules: exactly 336 rows, unique non-empty
 * keys, no empty text, and the same printf placeholders in the same order in both versions. On the
 * first lookup the rows are copied into a heap map from key to language code to text, and that map
 * is never freed. LanguageForID reads from this map. Languages and ResolveLanguage translate
 * between codes and display names, and CatalogueKeys exposes the keys in table order.
 */
#include "core/catalogue.h"

#include <array>
#include <cstddef>
#include <iterator>

namespace qmx {
namespace {

// One row of the catalogue: a key and its two translations. All three views point at string
// literals, which have static storage, so a row and everything built from it stay valid for the
// whole run. The map below can therefore store the views without copying any characters.
struct Text {
  // The identifier callers pass to LanguageForID; it must be non-empty and appear only once in
  // kTexts, which keysAreUniqueAndTextsPresent checks at compile time.
  std::string_view key;
  // Text stored under kLanguagePortuguese; any printf placeholders such as %s or %d must match
  // those of en_us one for one and in the same order.
  std::string_view pt_br;
  // Text stored under kLanguageEnglish; it is returned as it stands when English is requested,
  // with no fallback to pt_br.
  std::string_view en_us;
};

// Callers fill the placeholders after the lookup, in the order they stand, so both languages of a
// key must carry the same ones in the same order (checked below at compile time).
constexpr Text kTexts[] = {
    {"Sorry", "Desculpe", "Sorry"},
    {"Done", "Feito", "Done"},
    {"Warning", "Atenção", "Warning"},
    {"IPOrDNS", "IP ou DNS", "IP or DNS"},
    {"Download", "Baixar", "Download"},
    {"InUse", "Em uso", "In use"},
    {"Back", "Voltar", "Back"},
    {"Key", "Chave", "Key"},
    {"Note", "Observação", "Note"},
    {"Days", "Dias", "Days"},
    {"Command", "Comando", "Command"},
    {"User", "Usuário", "User"},
    {"Password", "Senha", "Password"},
    {"Port", "Porta", "Port"},
    {"Port2", "Porta", "Port"},
    {"Sample", "Exemplo", "Example"},
    {"Folder", "Pasta", "Folder"},
    {"Path", "Caminho", "Path"},
    {"Hostname", "Nome do computador", "Host name"},
    {"Sessions", "Sessões", "Sessions"},
    {"Name", "Nome", "Name"},
    {"Minutes", "Minutos", "Minutes"},
    {"File", "Arquivo", "File"},
    {"LastChange", "Última alteração", "Last modified"},
    {"Size", "Tamanho", "Size"},
    {"Options", "Opções", "Options"},
    {"Open", "Abrir", "Open"},
    {"ClearTransfers", "Limpar a lista de transferências", "Clear the transfer list"},
    {"ClearLogs", "Remover os arquivos de log", "Delete the log files"},
    {"CreateKey", "Criar Chave", "Create Key"},
    {"PathAndFile", "Caminho e arquivo", "Path and file"},
    {"Backup", "Pasta de backup", "Backup folder"},
    {"Mailbox", "Caixa Postal", "Mailbox"},
    {"Mailboxes", "Caixas Postais", "Mailboxes"},
    {"Search", "Pesquisar", "Search"},
    {"Transfers", "Transferências", "Transfers"},
    {"ManualSend", "Envio Manual", "Manual Send"},
    {"Waiting", "Aguardando", "Waiting"},
    {"ago", "atrás", "ago"},
    {"LocalFolder", "Pasta local", "Local folder"},
    {"RemoteFolder", "Pasta remota", "Remote folder"},
    {"Start", "Início", "Start"},
    {"End", "Fim", "End"},
    {"Send", "Enviar", "Send"},
    {"Receive", "Receber", "Receive"},
    {"Sending", "Enviando", "Sending"},
    {"Sent", "Enviado", "Sent"},
    {"ErrorOnSend", "Erro no envio", "Failed to send"},
    {"Receiving", "Recebendo", "Receiving"},
    {"ErrorOnReceiving", "Erro na recepção", "Failed to receive"},
    {"Received", "Recebido", "Received"},
    {"Settings", "Configuração", "Settings"},
    {"SSHKeys", "Chaves SSH", "SSH Keys"},
    {"Logs", "Logs", "Logs"},
    {"Help", "Ajuda", "Help"},
    {"Version", "Versão", "Version"},
    {"NewMailbox", "Nova caixa postal", "New mailbox"},
    {"FoldersNotConfigured", "Nenhuma pasta ativa configurada nesta caixa postal",
     "No active folder is configured for this mailbox"},
    {"New", "Novo", "New"},
    {"Active", "Ativa", "Active"},
    {"Inactive", "Inativa", "Inactive"},
    {"ConectivityTest", "Teste de conectividade", "Connectivity test"},
    {"AddSendFolder", "Adicionar pasta de envio", "Add upload folder"},
    {"AddReceptionFolder", "Adicionar pasta de recepção", "Add download folder"},
    {"ConfigureFolders", "Configurar novas pastas automaticamente",
     "Set up new folders automatically"},
    {"ImportKey", "Importar a chave pública no servidor", "Import the public key on the server"},
    {"Configure", "Configurar", "Configure"},
    {"LastConnection", "Última conexão", "Last connection"},
    {"SendFolders", "Pastas de Envio", "Upload Folders"},
    {"ReceptionFolders", "Pastas de Recepção", "Download Folders"},
    {"Save", "Salvar", "Save"},
    {"Delete", "Excluir", "Delete"},
    {"Enabled", "Habilitado", "Enabled"},
    {"Disable", "Desabilitar", "Disable"},
    {"Proxy", "Proxy", "Proxy"},
    {"GeneralSettings", "Configurações Gerais", "General Settings"},
    {"ExistingKeys", "Chaves Existentes", "Existing Keys"},
    {"Language", "Idioma", "Language"},
    {"Address", "Endereço", "Address"},
    {"LanguageDescription", "Idioma dos textos do configurador web.",
     "Language of the web configurator's texts."},
    {"HTTPAddressSetting", "Endereço do configurador HTTP", "HTTP configurator address"},
    {"HTTPAddressSettingDescription",
     "Endereço em que o configurador web aguarda conexões: localhost aceita apenas este computador "
     "e 0.0.0.0 aceita todas as interfaces de rede. Quando vazio, é gravado 0.0.0.0. A alteração "
     "vale a partir da próxima inicialização.",
     "Address on which the web configurator listens: localhost accepts only this computer and "
     "0.0.0.0 accepts every network interface. When empty, 0.0.0.0 is stored. The change takes "
     "effect at the next start."},
    {"HTTPPortSetting", "Porta do configurador HTTP", "HTTP configurator port"},
    {"HTTPPortSettingDescription",
     "Porta TCP do configurador web (padrão 9010). A alteração vale a partir da próxima "
     "inicialização.",
     "TCP port of the web configurator (default 9010). The change takes effect at the next start."},
    {"TransferSequence", "Sequência de transmissão", "Transfer sequence"},
    {"TransferSequenceDescription",
     "Último número de processo atribuído. Cada execução de uma caixa postal recebe o número "
     "seguinte, que identifica suas linhas no log.",
     "Last process number handed out. Each mailbox run takes the next number, which identifies its "
     "lines in the log."},
    {"TransferManager", "Gerenciadores de transmissão", "Transfer managers"},
    {"TransferManagerDescription",
     "Quantidade de caixas postais processadas ao mesmo tempo (mínimo 1). A alteração vale a "
     "partir da próxima inicialização.",
     "Number of mailboxes processed at the same time (at least 1). The change takes effect at the "
     "next start."},
    {"TransferAgents", "Agentes de transmissão", "Transfer agents"},
    {"TransferAgentsDescription",
     "Quantidade máxima de arquivos transferidos ao mesmo tempo, somando todas as caixas postais "
     "(mínimo 1). A alteração vale a partir da próxima inicialização.",
     "Maximum number of files transferred at the same time across all mailboxes (at least 1). The "
     "change takes effect at the next start."},
    {"TransferRecords", "Registros de transmissão", "Transfer records"},
    {"TransferRecordsDescription",
     "Quantidade de transmissões recentes mantidas em memória e exibidas na página de "
     "transferências (mínimo 10).",
     "Number of recent transfers kept in memory and shown on the transfers page (at least 10)."},
    {"DeepFolderList", "Profundidade da listagem de pastas", "Folder listing depth"},
    {"DeepFolderListDescription",
     "Quantidade de níveis de pastas do servidor registrados no log por um teste de conectividade: "
     "0 não lista nada, 1 lista apenas a pasta raiz.",
     "Number of levels of the server's folder tree written to the log by a connectivity test: 0 "
     "lists nothing, 1 lists only the root folder."},
    {"TemporaryFolder", "Pasta temporária", "Temporary folder"},
    {"TemporaryFolderDescription",
     "Pasta em que os arquivos ficam enquanto são recebidos, antes de irem para a pasta local. "
     "Quando vazio, é usada a pasta Temp dentro da pasta do programa.",
     "Folder that holds files while they are being downloaded, before they go to the local folder. "
     "When empty, the Temp folder inside the program's folder is used."},
    {"DisableAutoUpdate", "Atualização automática", "Automatic update"},
    {"DisableAutoUpdateDescription",
     "Uma vez por dia o agente procura uma nova versão e se atualiza sozinho. Ligue a opção para "
     "desabilitar a atualização automática.",
     "Once a day the agent looks for a new version and updates itself. Switch this on to disable "
     "automatic updates."},
    {"KeysFolder", "Pasta de chaves", "Keys folder"},
    {"KeysFolderDescription",
     "Pasta em que as chaves SSH criadas pelo agente são gravadas. Quando vazio, é usada a pasta "
     "Keys dentro da pasta do programa.",
     "Folder where the SSH keys created by the agent are written. When empty, the Keys folder "
     "inside the program's folder is used."},
    {"PrivateKey", "Chave privada", "Private key"},
    {"PrivateKeyDescription1",
     "Arquivo da chave privada usada na autenticação por chave pública. Crie uma nova chave na "
     "página",
     "File of the private key used for public-key authentication. Create a new key on the"},
    {"PrivateKeyDescription2", "ou com um gerador de chaves externo, como o",
     "page or with an external key generator such as"},
    {"PrivateKeyPassword", "Senha da chave privada", "Private key password"},
    {"PrivateKeyPasswordDescription",
     "Senha que protege o arquivo da chave privada; deixe vazio se a chave não tiver senha. A "
     "senha é gravada criptografada.",
     "Password that protects the private key file; leave it empty when the key has none. The "
     "password is stored encrypted."},
    {"AuthorizedKeys", "Chaves autorizadas", "Authorized keys"},
    {"AuthorizedKeysDescription",
     "Arquivo com as chaves públicas dos servidores confiáveis, consultado pelas caixas postais "
     "que validam a chave pública do servidor. Cada linha tem o formato endereço:porta tipo chave.",
     "File with the public keys of trusted servers, checked by the mailboxes that validate the "
     "server's public key. Each line has the form address:port type key."},
    {"ProxyServerAddress", "Endereço do servidor de proxy", "Proxy server address"},
    {"ProxyServerAddressDescription",
     "Nome DNS ou endereço IP do servidor de proxy usado pelas caixas postais que se conectam por "
     "proxy.",
     "DNS name or IP address of the proxy server used by the mailboxes that connect through a "
     "proxy."},
    {"ProxyServerPort", "Porta do servidor de proxy", "Proxy server port"},
    {"ProxyServerPortDescription", "Porta TCP do servidor de proxy, por exemplo 8080.",
     "TCP port of the proxy server, for example 8080."},
    {"ProxyTLSEnabled", "TLS com o proxy", "TLS to the proxy"},
    {"ProxyTLSEnabledDescription", "Usa uma conexão TLS com o servidor de proxy.",
     "Use a TLS connection to the proxy server."},
    {"ProxyType", "Tipo de proxy", "Proxy type"},
    {"ProxyTypeDescription1",
     "Protocolo usado para abrir a conexão pelo servidor de proxy. Tipos suportados:",
     "Protocol used to open the connection through the proxy server. Supported types:"},
    {"ProxyTypeDescription2", "HTTP", "HTTP"},
    {"ProxyTypeDescription3", "túnel pelo método CONNECT, com autenticação Basic quando há usuário",
     "tunnel through the CONNECT method, with Basic authentication when a user is set"},
    {"ProxyUser", "Usuário do proxy", "Proxy user"},
    {"ProxyUserDescription",
     "Usuário para autenticação no servidor de proxy; deixe vazio se o proxy não exigir "
     "autenticação.",
     "User name for authentication on the proxy server; leave it empty when the proxy needs none."},
    {"ProxyPassword", "Senha do proxy", "Proxy password"},
    {"ProxyPasswordDescription", "Senha do usuário do proxy. A senha é gravada criptografada.",
     "Password of the proxy user. The password is stored encrypted."},
    {"LogFilesPath", "Pasta de logs", "Logs folder"},
    {"LogFilesPathDescription",
     "Pasta em que os arquivos de log diários são gravados. O agente passa a gravar na nova pasta "
     "a partir da próxima inicialização.",
     "Folder where the daily log files are written. The agent starts writing to a new folder at "
     "its next start."},
    {"RemoveLogsAfter", "Remover logs após", "Remove logs after"},
    {"RemoveLogsAfterDescription",
     "Quantidade de dias que os arquivos de log são mantidos; 0 mantém os arquivos para sempre.",
     "Number of days the log files are kept; 0 keeps them forever."},
    {"Algorithm", "Algoritmo", "Algorithm"},
    {"AlgorithmDescription", "Algoritmo e tamanho da nova chave. Chaves maiores são mais seguras.",
     "Algorithm and size of the new key. Larger keys are more secure."},
    {"NewKeyPassowrd", "Senha da nova chave", "New key password"},
    {"NewKeyPassowrdDescription",
     "Senha que protegerá o arquivo da chave privada. Deixe vazio para criar a chave sem senha.",
     "Password that will protect the private key file. Leave it empty to create the key without a "
     "password."},
    {"UseNewKey", "Usar a nova chave como chave privada do agente",
     "Use the new key as the agent's private key"},
    {"UseNewKeyNote",
     "a nova chave passa a ser a chave privada configurada e a sua chave pública é registrada nos "
     "servidores do banco usados pelas caixas postais.",
     "the new key becomes the configured private key, and its public key is registered on the "
     "bank's servers used by the mailboxes."},
    {"HelpCommandsForCommandLine", "Comandos de Linha de Comando", "Command-Line Commands"},
    {"HelpAutoConfig",
     "Configurar o agente automaticamente com o usuário e a senha da caixa postal:",
     "Configure the agent automatically with the mailbox user name and password:"},
    {"HelpAutoConfigNote",
     "a configuração automática cria a caixa postal de produção quando não há nenhuma, configura "
     "as pastas de envio e recepção disponíveis para o usuário, cria uma chave SSH protegida pela "
     "senha informada e registra a chave pública no servidor.",
     "automatic configuration creates the production mailbox when there is none, sets up the "
     "upload and download folders available to the user, creates an SSH key protected by the given "
     "password and registers the public key with the server."},
    {"HelpShowCurrentConfig", "Exibir a configuração atual:", "Show the current configuration:"},
    {"HelpStartTransfers", "Executar uma vez as transferências de todas as caixas postais ativas:",
     "Run the transfers of every active mailbox once:"},
    {"HelpStartTransfersBatch", "Executar as transferências listadas em um arquivo de lote:",
     "Run the transfers listed in a batch file:"},
    {"HelpStartTransfersBackground",
     "Executar as transferências continuamente, em segundo plano, repetindo cada caixa postal "
     "conforme o seu intervalo de conexão:",
     "Run transfers continuously in the background, repeating each mailbox at its connection "
     "interval:"},
    {"HelpStartConnectivityTest",
     "Testar a conexão com todas as caixas postais ativas e registrar no log as pastas do "
     "servidor, sem transferir arquivos:",
     "Test the connection to every active mailbox and write the server's folders to the log, "
     "without transferring files:"},
    {"HelpInstallService",
     "Para executar o agente como serviço (QmxAgent), registre o qmx no gerenciador de serviços do "
     "sistema operacional. Iniciado como serviço, o agente transfere continuamente os arquivos de "
     "todas as caixas postais e mantém o configurador web disponível.",
     "To run the agent as a service (QmxAgent), register qmx with the operating system's service "
     "manager. Started as a service, the agent continuously transfers the files of every mailbox "
     "and keeps the web configurator available."},
    {"HelpRemoveService",
     "Para remover o serviço, pare o serviço QmxAgent e exclua-o do gerenciador de serviços do "
     "sistema operacional. A configuração e os logs são mantidos.",
     "To remove the service, stop the QmxAgent service and delete it from the operating system's "
     "service manager. The configuration and the logs are kept."},
    {"HelpTestConnection1",
     "Verificar se os servidores do banco podem ser alcançados a partir deste computador "
     "(diagnóstico de rede e firewall):",
     "Check whether the bank's servers can be reached from this computer (network and firewall "
     "diagnosis):"},
    {"HelpTestConnection2",
     "Testar a conexão com um servidor específico:", "Test the connection to a specific server:"},
    {"HelpConfigDirectories",
     "Configurar as pastas de chaves, de logs e de arquivos temporários ($Path é a pasta do "
     "programa):",
     "Set the keys, logs and temporary files folders ($Path is the program's folder):"},
    {"HelpCreateSSHKey", "Criar um novo par de chaves SSH:", "Create a new SSH key pair:"},
    {"HelpCreateSSHKeyUse",
     "Criar um novo par de chaves SSH, configurá-lo como chave do agente e registrar a chave "
     "pública nos servidores do banco:",
     "Create a new SSH key pair, make it the agent's key and register the public key with the "
     "bank's servers:"},
    {"HelpConfigPrivateAndAutorizedKey",
     "Configurar a chave privada, a sua senha e o arquivo de chaves autorizadas:",
     "Set the private key, its password and the authorized keys file:"},
    {"HelpConfigNewMailbox",
     "Configurar uma nova caixa postal (abaixo, uma no servidor de homologação e outra no de "
     "produção):",
     "Configure a new mailbox (below, one on the homologation server and one on the production "
     "server):"},
    {"HelpConfigSendFolder",
     "Configurar uma pasta de envio da caixa postal:", "Configure an upload folder of a mailbox:"},
    {"HelpSendFolderAlias", "Envio de arquivos", "File upload"},
    {"HelpConfigReceiveFolder", "Configurar uma pasta de recepção da caixa postal:",
     "Configure a download folder of a mailbox:"},
    {"HelpReceiveFolderAlias", "Recepção de arquivos", "File download"},
    {"HelpAutorizedKeyFile", "Arquivo de Chaves Autorizadas", "Authorized Keys File"},
    {"HelpAutorizedKeyFileNote",
     "Quando a caixa postal valida a chave pública do servidor, a conexão só é aceita se a chave "
     "apresentada pelo servidor constar do arquivo de chaves autorizadas. O arquivo tem uma chave "
     "por linha, com três campos separados por um espaço: o endereço e a porta do servidor, o tipo "
     "da chave e a chave em base64. Quando uma chave é recusada, o log mostra o tipo e a chave "
     "apresentados pelo servidor, prontos para serem copiados. Formato da linha:",
     "When a mailbox validates the server's public key, the connection is accepted only if the key "
     "the server presents is in the authorized keys file. The file holds one key per line, with "
     "three fields separated by one space: the server's address and port, the key type and the key "
     "in base64. When a key is refused, the log shows the type and key the server presented, ready "
     "to be copied. Line format:"},
    {"SampleFile", "Arquivo de exemplo:", "Sample file:"},
    {"HelpPrivateKeyNote1",
     "A chave privada autentica o agente nas caixas postais que usam autenticação por chave "
     "pública. Ela pode ser criada na página",
     "The private key authenticates the agent on the mailboxes that use public-key authentication. "
     "It can be created on the"},
    {"HelpPrivateKeyNote2", "ou com um gerador de chaves externo, como o",
     "page or with an external key generator such as"},
    {"HelpPrivateKeyNote3",
     "e depois informada nas configurações do agente, junto com a sua senha.",
     "and is then set in the agent's settings together with its password."},
    {"SupportedFormats", "Formatos suportados:", "Supported formats:"},
    {"HelpFileToBatchMode", "Arquivo de Lote", "Batch File"},
    {"HelpFileToBatchModeNote1",
     "No modo lote, o comando start -batch executa as transferências listadas em um arquivo texto, "
     "uma por linha, em vez de percorrer as pastas configuradas. Cada linha tem o formato:",
     "In batch mode, the start -batch command runs the transfers listed in a text file, one per "
     "line, instead of going through the configured folders. Each line has the form:"},
    {"HelpFileToBatchModeNote2",
     "put e putdelete enviam o arquivo local para o arquivo remoto; get e getdelete recebem o "
     "arquivo remoto no arquivo local, e getdelete também o remove do servidor. A pasta de backup "
     "é opcional e vale só para envios: o arquivo enviado é movido para ela. Linhas vazias e "
     "linhas iniciadas por # são ignoradas.",
     "put and putdelete upload the local file to the remote file; get and getdelete download the "
     "remote file to the local file, and getdelete also deletes it from the server. The backup "
     "folder is optional and applies to uploads only: the sent file is moved into it. Empty lines "
     "and lines starting with # are skipped."},
    {"HelpFileEncryption", "Criptografia de Arquivos", "File Encryption"},
    {"HelpFileEncryptionNote1",
     "Os comandos encryptfile e decryptfile criptografam e descriptografam arquivos com uma chave "
     "(senha) escolhida por você, usando AES-256 com verificação de integridade.",
     "The encryptfile and decryptfile commands encrypt and decrypt files with a key (password) of "
     "your choice, using AES-256 with an integrity check."},
    {"HelpToEncryptFile", "Para criptografar um arquivo:", "To encrypt a file:"},
    {"HelpToDecryptFile", "Para descriptografar um arquivo:", "To decrypt a file:"},
    {"HelpFileEncryptionNote2",
     "guarde a chave em local seguro: sem ela o arquivo não pode ser recuperado. Com uma chave "
     "errada ou um arquivo danificado, a descriptografia falha e nenhum arquivo de saída é gerado.",
     "keep the key in a safe place: without it the file cannot be recovered. With a wrong key or a "
     "damaged file, decryption fails and no output file is left."},
    {"HelpFileConvert", "Conversão de Fim de Linha", "Line-End Conversion"},
    {"HelpFileConvertNote1",
     "O comando convert grava uma cópia de um arquivo texto com as quebras de linha no padrão do "
     "Windows (CR LF) ou do Linux (LF). O arquivo de entrada não é alterado.",
     "The convert command writes a copy of a text file with its line breaks in the Windows (CR LF) "
     "or Linux (LF) convention. The input file is not changed."},
    {"HelpToConvertFileWindows", "Para converter um arquivo para o padrão Windows (CR LF):",
     "To convert a file to Windows line ends (CR LF):"},
    {"HelpToConvertFileLinux", "Para converter um arquivo para o padrão Linux (LF):",
     "To convert a file to Linux line ends (LF):"},
    {"UnableToReadTemplateDirectory", "Não foi possível ler o diretório de templates. Erro: %s",
     "Unable to read template directory. Erro: %s"},
    {"MailboxName", "Nome da caixa postal", "Mailbox name"},
    {"MailboxNameDescription", "Nome que identifica a caixa postal no agente e nas linhas do log.",
     "Name that identifies the mailbox in the agent and in the log lines."},
    {"ServerAddress", "Endereço do servidor", "Server address"},
    {"ServerAddressDescription", "Nome DNS ou endereço IP do servidor SFTP.",
     "DNS name or IP address of the SFTP server."},
    {"ServerPort", "Porta do servidor", "Server port"},
    {"ServerPortDescription", "Porta TCP do servidor SFTP, normalmente 22.",
     "TCP port of the SFTP server, usually 22."},
    {"UserAccess", "Usuário de acesso", "Username"},
    {"UserAccessDescription", "Usuário para entrar no servidor da caixa postal.",
     "User name for logging in to the mailbox server."},
    {"PasswordAccess", "Senha de acesso", "Password"},
    {"PasswordDescription",
     "Senha do usuário no servidor. A senha é gravada criptografada e só pode ser lida neste "
     "computador.",
     "The user's password on the server. It is stored encrypted and can only be read on this "
     "computer."},
    {"MaxSessions", "Máximo de sessões", "Maximum sessions"},
    {"MaxSessionsDescription",
     "Quantidade máxima de conexões SFTP abertas ao mesmo tempo com esta caixa postal.",
     "Maximum number of SFTP connections open at the same time to this mailbox."},
    {"ConnectionInterval", "Intervalo de conexão", "Connection interval"},
    {"ConnectionIntervalDescription",
     "Tempo mínimo, em minutos, entre duas execuções automáticas desta caixa postal.",
     "Minimum time, in minutes, between two scheduled runs of this mailbox."},
    {"DisableMailbox", "Desabilitar a caixa postal", "Disable the mailbox"},
    {"AuthenticatePassword", "Autenticar com senha", "Authenticate with password"},
    {"ValidatePulicKey", "Validar a chave pública do servidor", "Validate the server's public key"},
    {"AuthenticatePublicKey", "Autenticar com chave pública", "Authenticate with public key"},
    {"UseProxy", "Conectar pelo servidor de proxy", "Connect through the proxy server"},
    {"Identification", "Identificação", "Identifier"},
    {"ReceptionFolder", "Pasta de Recepção", "Download Folder"},
    {"SendFolder", "Pasta de Envio", "Upload Folder"},
    {"DisplayName", "Nome de exibição", "Display name"},
    {"DisplayNameDescription",
     "Nome mostrado no painel de caixas postais. Quando vazio, é usado o nome da pasta local.",
     "Name shown on the mailboxes dashboard. When empty, the local folder's name is used."},
    {"LocalFolderDescriptionForReception",
     "Pasta deste computador em que os arquivos recebidos são gravados. Pode começar com $Path, a "
     "pasta do programa.",
     "Folder on this computer where downloaded files are written. It may begin with $Path, the "
     "program's folder."},
    {"LocalFolderDescriptionForSend",
     "Pasta deste computador cujos arquivos são enviados ao servidor. Pode começar com $Path, a "
     "pasta do programa.",
     "Folder on this computer whose files are uploaded to the server. It may begin with $Path, the "
     "program's folder."},
    {"FolderPath", "Caminho da pasta", "Folder path"},
    {"RemoteFolderDescriptionForReceive",
     "Pasta do servidor de onde os arquivos são recebidos, por exemplo /RETORNO.",
     "Folder on the server from which files are downloaded, for example /RETORNO."},
    {"RemoteFolderDescriptionForSend",
     "Pasta do servidor para onde os arquivos são enviados, por exemplo /REMESSA.",
     "Folder on the server to which files are uploaded, for example /REMESSA."},
    {"BackupFolderDescription",
     "Pasta para onde cada arquivo é movido depois de enviado com sucesso. Quando vazio, o arquivo "
     "enviado permanece na pasta local.",
     "Folder into which each file is moved after a successful upload. When empty, the sent file "
     "stays in the local folder."},
    {"RemoveFilesAfter", "Remover backups após", "Remove backups after"},
    {"RemoveFilesAfterDescription",
     "Quantidade de dias que os arquivos ficam na pasta de backup antes de serem removidos; 0 "
     "mantém os arquivos para sempre.",
     "Number of days files stay in the backup folder before they are deleted; 0 keeps them "
     "forever."},
    {"RunAsynchronousCommandForReceive", "Comando assíncrono após a recepção",
     "Asynchronous command after download"},
    {"RunAsynchronousCommandForReceiveDescription",
     "Comando iniciado depois de cada arquivo recebido, sem aguardar o seu término.",
     "Command started after each downloaded file, without waiting for it to finish."},
    {"RunAsynchronousCommandForSend", "Comando assíncrono após o envio",
     "Asynchronous command after upload"},
    {"RunAsynchronousCommandForSendDescription",
     "Comando iniciado depois de cada arquivo enviado, sem aguardar o seu término.",
     "Command started after each uploaded file, without waiting for it to finish."},
    {"RunSynchronousCommandForReceive", "Comando síncrono após a recepção",
     "Synchronous command after download"},
    {"RunSynchronousCommandForReceiveDescription",
     "Comando executado depois de cada arquivo recebido; o agente aguarda o seu término e registra "
     "o resultado na transferência.",
     "Command run after each downloaded file; the agent waits for it to finish and records its "
     "result on the transfer."},
    {"RunSynchronousCommandForSend", "Comando síncrono após o envio",
     "Synchronous command after upload"},
    {"RunSynchronousCommandForSendDescription",
     "Comando executado depois de cada arquivo enviado; o agente aguarda o seu término e registra "
     "o resultado na transferência.",
     "Command run after each uploaded file; the agent waits for it to finish and records its "
     "result on the transfer."},
    {"RunCommandDescription",
     "Os comandos rodam depois de cada transferência, bem-sucedida ou não, e aceitam as operações "
     "MOVE, COPY, DELETE e LOG. Nos argumentos, as variáveis abaixo são substituídas pelos valores "
     "da transferência:",
     "The commands run after each transfer, successful or not, and accept the operations MOVE, "
     "COPY, DELETE and LOG. In their arguments, the variables below are replaced by the transfer's "
     "values:"},
    {"programpath", "Pasta do programa", "Program folder"},
    {"localfile", "Caminho completo do arquivo local", "Full path of the local file"},
    {"remotefile", "Caminho completo do arquivo remoto", "Full path of the remote file"},
    {"processnumber", "Número do processo", "Process number"},
    {"filenumber", "Número da transferência dentro do processo",
     "Transfer number within the process"},
    {"transfermode",
     "Modo da transferência: upload, upload with backup, upload and delete, download ou download "
     "and delete",
     "Transfer mode: upload, upload with backup, upload and delete, download or download and "
     "delete"},
    {"mailboxname", "Nome da caixa postal da transferência", "Name of the transfer's mailbox"},
    {"connectionuser", "Usuário da conexão com o servidor", "User of the server connection"},
    {"startdatetime", "Data e hora de início da transferência",
     "Date and time the transfer started"},
    {"enddatetime", "Data e hora de término da transferência", "Date and time the transfer ended"},
    {"filechangetime", "Data e hora da última alteração do arquivo",
     "Date and time the file was last modified"},
    {"transferstatus", "Situação da transferência: 0 sucesso, 1 falha",
     "Transfer status: 0 success, 1 failure"},
    {"totaltransferbytes", "Tamanho do arquivo em bytes", "File size in bytes"},
    {"DisableReception", "Desabilitar a recepção", "Disable downloads"},
    {"DisableSend", "Desabilitar o envio", "Disable uploads"},
    {"DisableListFolder", "Não listar no log os arquivos da pasta",
     "Do not list the folder's files in the log"},
    {"RemoveAfterCopy", "Remover o arquivo do servidor após a recepção",
     "Delete the file from the server after download"},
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
    {"PasswordReceivedToAccessMailbox", "Senha recebida para acesso à caixa postal.",
     "Password you received to access the mailbox."},
    {"UserAccessHelpWithCase",
     "Usuário recebido para acesso à caixa postal. Letras maiúsculas e minúsculas fazem diferença.",
     "User name you received to access the mailbox; it is case-sensitive."},
    {"FirstExecutionNote",
     "Esta é a primeira execução do agente. Informe o usuário e a senha da sua caixa postal: o "
     "agente cria a caixa postal, configura as pastas de envio e recepção, cria uma chave SSH "
     "protegida pela sua senha e registra a chave pública no servidor.",
     "This is the agent's first run. Enter the user name and password of your mailbox: the agent "
     "creates the mailbox, sets up the upload and download folders, creates an SSH key protected "
     "by your password and registers the public key with the server."},
    {"AutoConfigEnvironmentProduction", "Prod", "Prod"},
    {"AutoConfigEnvironmentTest", "Teste", "Test"},
    {"AutoConfigUploadFolder", "Remessa %s (%s)", "Upload %s (%s)"},
    {"AutoConfigDownloadFolder", "Retorno %s (%s)", "Download %s (%s)"},
    {"AutoConfigErrorFolder", "Arquivos com erros", "Files with errors"},
    {"SendAndReceive", "Enviar e receber", "Send and receive"},
    {"EndLineConversion", "Conversão de fim de linha", "Line-end conversion"},
    {"EndLineConversionDescription",
     "converta somente arquivos texto. A conversão altera o conteúdo de arquivos binários, como "
     "arquivos compactados e PDFs, e os torna inutilizáveis.",
     "convert text files only. Conversion changes the content of binary files, such as archives "
     "and PDFs, and makes them unusable."},
    {"EndLine", "Fim de linha", "Line end"},
    {"EndLineWindows", "Windows (CR LF)", "Windows (CR LF)"},
    {"EndLineLinux", "Linux (LF)", "Linux (LF)"},
    {"EndLineBinary", "Binário (sem conversão)", "Binary (no conversion)"},
    {"HelpFileInfo", "Informações de Arquivos", "File Information"},
    {"HelpFileInfoNote1",
     "O comando fileinfo analisa arquivos antes da troca com o banco e mostra, para cada um, o "
     "tipo de conteúdo, a marca de ordem de bytes (BOM), o formato dos registros (fixo, variável "
     "ou indefinido), o tipo de quebra de linha, os tamanhos mínimo e máximo das linhas, a "
     "contagem de caracteres, o tamanho, a data de alteração e o hash SHA-256.",
     "The fileinfo command analyses files before they are exchanged with the bank and shows, for "
     "each one, the content type, the byte-order mark (BOM), the record format (fixed, variable or "
     "undefined), the line break type, the shortest and longest line, the character counts, the "
     "size, the modification time and the SHA-256 hash."},
    {"HelpFileInfoOneFile", "Para analisar um arquivo:", "To analyse one file:"},
    {"HelpFileInfoNFile",
     "Para analisar vários arquivos de uma vez:", "To analyse several files at once:"},
    {"VersionPending", "pendente validação da versão", "version validation pending"},
    {"About", "Sobre", "About"},
    {"AboutVersion", "Versão do agente", "Agent version"},
    {"AboutPlataform", "Plataforma", "Platform"},
    {"AboutInstallationFolder", "Pasta de instalação", "Installation folder"},
};

// Derived from the array itself, so it always equals the number of rows. The static_assert further
// down compares it with 336, so adding or removing a row also needs that number changed, or the
// build stops.
inline constexpr std::size_t kTextCount = std::size(kTexts);

// The printf conversion that starts at text[pos] (a '%'): flags, width, precision and the
// conversion character.
constexpr std::string_view placeholderAt(std::string_view text, std::size_t pos) {
  // Start just after the '%' that pos points at. The loops below only move end over flags, width
  // and precision. Whatever character end stops on is kept as the conversion character, whatever
  // it is.
  std::size_t end = pos + 1;
  // Flags may come in any order and may repeat; each of '-', '+', space, '#' and '0' is consumed.
  // A leading '0' is read here as a flag, so in "%05d" it is taken before the width loop and the
  // width loop reads only the 5.
  while (end < text.size() && std::string_view("-+ #0").find(text[end]) != std::string_view::npos) {
    ++end;
  }
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // A '.' starts the precision, whose digits are optional: in "%.s" the dot is consumed and end
  // stops on 's' without reading any digit.
  if (end < text.size() && text[end] == '.') {
    // Consumes the dot itself; the digit loop that follows may read nothing.
    ++end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  }
  // The result includes the character at end, which is the conversion. For "%-5.2f" at pos 0, end
  // moves to 1 ('-'), 2 ('5'), 3 ('.'), 4 ('2') and stops at 5 ('f'), giving all six characters.
  // For "%%" end stops at 1 and the result is "%%". When the text ends right after the spec, end
  // equals text.size() and substr clamps the length to the characters that remain.
  return text.substr(pos, end + 1 - pos);
}

// True when both texts hold the same sequence of placeholders, compared as exact spec text. The
// n-th '%' of a is paired with the n-th '%' of b, and the words around them may differ freely. It
// is evaluated at compile time through everyKeyHasMatchingPlaceholders.
constexpr bool samePlaceholders(std::string_view a, std::string_view b) {
  // Search positions in a and b. They move independently because the same placeholder usually sits
  // at different offsets in the two languages.
  std::size_t i = 0;
  std::size_t j = 0;
  // Each pass handles one placeholder pair, and the loop ends only through the returns below. It
  // always terminates, because placeholderAt returns at least the '%' itself, so both indexes move
  // forward by at least one character per pass.
  while (true) {
    // Searching from i skips the characters already consumed as part of an earlier spec.
    i = a.find('%', i);
    // b is searched from where its own previous spec ended, independent of i.
    j = b.find('%', j);
    // When either text runs out of '%', they match only if the other has run out too. npos on both
    // sides compares equal, while one extra placeholder on either side yields false.
    if (i == std::string_view::npos || j == std::string_view::npos) return i == j;
    // The spec is taken from a and compared as a whole with b's, so "%s" against "%d", or "%5s"
    // against "%s", fails the check.
    const std::string_view pa = placeholderAt(a, i);
    // b's spec is parsed with the same rules, so equal text means equal flags, width, precision
    // and conversion.
    if (pa != placeholderAt(b, j)) return false;
    // Both indexes can advance by pa.size() because the comparison above proved b's spec has the
    // same length. Example: "Mailbox {%s} not found." has '%' at 9 and "Caixa postal {%s} não
    // encontrada." has it at 14. Both specs are "%s", so the indexes become 11 and 16, both next
    // searches return npos, and the pair matches.
    i += pa.size();
    // For "%%" this skips both characters, so the second '%' is not read as the start of another
    // placeholder.
    j += pa.size();
  }
}

// Applies samePlaceholders to every row, and the static_assert below turns any mismatch into a
// build error. The assert does not name the row, so a failing build means checking the rows with
// placeholders one by one.
constexpr bool everyKeyHasMatchingPlaceholders() {
  // Stops at the first row that fails; the rows after it are not checked.
  for (const Text& text : kTexts) {
    if (!samePlaceholders(text.pt_br, text.en_us)) return false;
  }
  return true;
}

// Rejects empty fields and duplicate keys in one pass over the table, all during compilation.
constexpr bool keysAreUniqueAndTextsPresent() {
  // The outer index walks every row, and the inner loop only looks forward, so each pair of keys
  // is compared exactly once.
  for (std::size_t i = 0; i < kTextCount; ++i) {
    // An empty key or an empty text in either language fails the check, so every key that
    // LanguageForID finds maps to a non-empty string in both languages.
    if (kTexts[i].key.empty() || kTexts[i].pt_br.empty() || kTexts[i].en_us.empty()) return false;
    // For 336 rows this inner loop makes 336 × 335 / 2 = 56,280 key comparisons in total, all done
    // by the compiler.
    for (std::size_t j = i + 1; j < kTextCount; ++j) {
      // Only keys are compared, not texts, so two keys may carry identical translations, as Port
      // and Port2 do, and as PrivateKeyDescription2 and HelpPrivateKeyNote2 do.
      if (kTexts[i].key == kTexts[j].key) return false;
    }
  }
  return true;
}

// Pins the row count, so a row added or dropped without also changing this number stops the build.
static_assert(kTextCount == 336);
// If any row's two texts carry different placeholders, compilation stops here, instead of a text
// being formatted with the wrong arguments at run time.
static_assert(everyKeyHasMatchingPlaceholders());
// Without this check a duplicate key would go unnoticed: emplace in catalogue() keeps the first
// row inserted, so the later row with that key could never be looked up.
static_assert(keysAreUniqueAndTextsPresent());

// The keys copied into a constexpr array in kTexts order, so CatalogueKeys can return a span over
// static data without building anything at run time.
constexpr std::array<std::string_view, kTextCount> kKeys = [] {
  std::array<std::string_view, kTextCount> keys{};
  // Element i holds the key of row i, so positions line up between kKeys and kTexts.
  for (std::size_t i = 0; i < kTextCount; ++i) keys[i] = kTexts[i].key;
  return keys;
}();

using TextsByLanguage = std::unordered_map<std::string_view, std::string_view>;
using CatalogueMap = std::unordered_map<std::string_view, TextsByLanguage>;

// Built on first use (thread-safe static initialisation) and never destroyed, so that tasks
// still running while the process exits can keep looking texts up.
const CatalogueMap& catalogue() {
  // The lambda runs inside the static initialiser, so the map is fully built before any caller can
  // see it, and concurrent first calls wait for that one build. Only the reference is static, and
  // a reference has nothing to destroy at exit.
  static const CatalogueMap& map = *[] {
    auto* built = new CatalogueMap();
    // Reserving room for every row up front lets the loop insert without rehashing; the count is
    // exact because the keys are proven unique.
    built->reserve(kTextCount);
    for (const Text& text : kTexts) {
      // Every emplace inserts, since the keys were checked unique at compile time. Each inner map
      // has two entries, one per language code, and holds views into the literals rather than
      // copies of the text.
      built->emplace(text.key, TextsByLanguage{{kLanguagePortuguese, text.pt_br},
                                               {kLanguageEnglish, text.en_us}});
    }
    // The pointer is dereferenced once to bind the static reference, and the map is never deleted,
    // so it lives until the process ends.
    return built;
  }();
  // Callers get a const reference, so the map is only read after it is built. Concurrent lookups
  // therefore need no lock.
  return map;
}

}  // namespace

// Maps each supported language code to the name shown to users. Like the catalogue, it is created
// on the first call and never destroyed. Unlike the catalogue, it owns std::string copies of the
// codes and names.
const std::unordered_map<std::string, std::string>& Languages() {
  static const auto& languages = *new std::unordered_map<std::string, std::string>{
      {std::string(kLanguageEnglish), "English"},
      {std::string(kLanguagePortuguese), "Português"},
  };
  // Every call returns the same map object.
  return languages;
}

std::optional<std::string> ResolveLanguage(std::string_view value) {
  // Linear scan over the two entries, where value may be either a code or a display name. The
  // comparison is exact, so case and accents must match: "Português" resolves, "portugues" does
  // not. A match on either field returns the entry's code, copied into the optional.
  for (const auto& [code, name] : Languages()) {
    if (value == code || value == name) return code;
  }
  // Any other value gives nullopt, and the caller decides how to report the unknown language.
  return std::nullopt;
}

// Two lookups: first the key, then the language code within that key's texts. The returned view
// points at a string literal, so it stays valid for the whole run and may be stored. Example:
// LanguageForID(kLanguageEnglish, "MailboxNotFound") returns "Mailbox {%s} not found.", whose
// placeholder the caller then fills.
std::string_view LanguageForID(std::string_view language_code, std::string_view key) {
  // The first call anywhere in the process builds the map; later calls reuse it.
  const CatalogueMap& map = catalogue();
  // The key is searched as a view, so no std::string is built for the lookup.
  const auto texts = map.find(key);
  // An unknown key yields kTextNotFound rather than an error, so a missing key shows up in the
  // output instead of stopping the caller.
  if (texts == map.end()) return kTextNotFound;
  // language_code must equal one of the two codes stored for every key.
  const auto text = texts->second.find(language_code);
  // No fallback to the other language is attempted. An unknown code gives the same kTextNotFound
  // as an unknown key, so the caller cannot tell the two cases apart.
  if (text == texts->second.end()) return kTextNotFound;
  // The text as stored, with its placeholders still unfilled.
  return text->second;
}

// The keys in kTexts order, as a view over static data. The span always has kTextCount elements
// and stays valid for the whole run.
std::span<const std::string_view> CatalogueKeys() { return kKeys; }

}  // namespace qmx
