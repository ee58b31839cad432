// The engine's remote sessions over real SFTP sessions.
#pragma once

#include "core/config.h"
#include "engine/remote.h"
#include "ssh/session.h"

namespace qmx {

// Opens sessions with StartSFTPSession, passwords decrypted under the machine key.
SessionOpener SFTPSessionOpener(const Config& config, SessionOptions options = {});

// Decrypts a stored secret under this machine's key.
SecretDecrypter MachineDecrypter();

}  // namespace qmx
