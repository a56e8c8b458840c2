// Signing of program files for the file-signature check: RSA key pairs, the public key as a CryptoAPI
// PUBLICKEYBLOB, and detached signatures in CryptoAPI byte order (little-endian). Host code on OpenSSL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qvsign {

using Bytes = std::vector<std::uint8_t>;

// Size of the public-key blob of a 2048-bit key: header (8), RSAPUBKEY (12), modulus (256).
inline constexpr std::size_t kPublicKeyBlobSize = 276;

// Writes a new 2048-bit RSA private key (PEM) to `path` unless a key is already there; false on failure.
bool EnsurePrivateKey(const std::filesystem::path& path);

// The PUBLICKEYBLOB (CALG_RSA_KEYX) of the key pair in a PEM file; empty on failure.
Bytes PublicKeyBlob(const std::filesystem::path& privateKey);

// The PKCS #1 v1.5 signature of `data` (SHA-1, or SHA-256), little-endian; empty on failure.
Bytes Sign(const std::filesystem::path& privateKey, const Bytes& data, bool sha256);

// Signs a file and writes the signature next to it as "<file>.qvsign".
bool SignFile(const std::filesystem::path& privateKey, const std::filesystem::path& file, bool sha256);

// A C++ header that defines `name` as the blob: inline constexpr unsigned char name[] = {...};
std::string BlobHeader(const Bytes& blob, const std::string& name);

} // namespace qvsign
