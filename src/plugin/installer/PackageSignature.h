// Authenticity check of a downloaded core package: a minisign signature verified with
// libsodium against the public key the plug-in was built with.
//
// Pure functions without shared state; safe on any thread (the install thread calls them).
#pragma once

#include <array>
#include <string>

namespace package_signature {

// A minisign Ed25519 public key and the 8-byte id that signatures name it by.
struct PublicKey {
  std::array<unsigned char, 8> keyId{};
  std::array<unsigned char, 32> key{};
};

// Reads a key from the base64 line "RWQ..." or from a whole minisign .pub file (untrusted
// comment, then that line). On failure `error` says why.
[[nodiscard]] bool parsePublicKey(const std::string& text, PublicKey& key, std::string& error);

// The key the plug-in trusts for core packages, fixed at build time.
[[nodiscard]] bool trustedPublicKey(PublicKey& key, std::string& error);

// Verifies the minisign signature file at signaturePath for the file at path: the key id,
// the file signature (prehashed "ED" with BLAKE2b-512, or legacy "Ed" over the whole file) and
// the global signature over the trusted comment. On failure `error` says why.
//
//   package_signature::PublicKey key;
//   std::string why;
//   if (!package_signature::trustedPublicKey(key, why) ||
//       !package_signature::verifyFile(zipPath, zipPath + ".minisig", key, why)) { ... }
[[nodiscard]] bool verifyFile(const std::string& path, const std::string& signaturePath,
                              const PublicKey& key, std::string& error);

// verifyFile, and on success the trusted comment (the text after "trusted comment: "), which
// the signature covers.
[[nodiscard]] bool verifyFile(const std::string& path, const std::string& signaturePath,
                              const PublicKey& key, std::string& error,
                              std::string& trustedComment);

// The value of "name:value" in a trusted comment of tab-separated fields ("timestamp:1\tfile:
// corepkg-osx.zip\tversion:1.0.177"); false when the field is absent.
[[nodiscard]] bool commentField(const std::string& comment, const std::string& name,
                                std::string& value);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string keyIdText(const std::array<unsigned char, 8>& keyId);

}  // namespace package_signature
