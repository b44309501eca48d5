// Authenticity check of a downloaded core package: a minisign signature verified with
// libsodium against the public key the plug-in was built with.
//
// Pure functions without shared state; safe on any thread (the install thread calls them).
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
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

// The hash a prehashed signature signs (BLAKE2b-512), taken as a file's bytes go by: a
// download hashes its body while it writes it, so the check after it need not read it again.
using FileHash = std::array<unsigned char, 64>;
class FileHasher {
 public:
  FileHasher() { restart(); }
  void restart() { crypto_generichash_init(&state_, nullptr, 0, FileHash().size()); }
  void update(const void* data, size_t size) {
    crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), size);
  }
  // The hash of every byte given since the start.
  FileHash finish() {
    FileHash hash;
    crypto_generichash_final(&state_, hash.data(), hash.size());
    return hash;
  }

 private:
  crypto_generichash_state state_;
};

// verifyFile for a file whose hash was taken as it was written (fileHash, of exactly the
// file's bytes): a prehashed signature is checked against it without reading the file; a
// legacy one reads the file as verifyFile does.
[[nodiscard]] bool verifyFileWithHash(const std::string& path, const FileHash& fileHash,
                                      const std::string& signaturePath, const PublicKey& key,
                                      std::string& error, std::string& trustedComment);

// verifyFileWithHash for the file open on fd (shown names it in errors): a legacy signature
// reads the file from the descriptor, so a file put at its path meanwhile is never what is
// checked.
[[nodiscard]] bool verifyDescriptorWithHash(int fd, const std::string& shown,
                                            const FileHash& fileHash,
                                            const std::string& signaturePath,
                                            const PublicKey& key, std::string& error,
                                            std::string& trustedComment);

// The value of "name:value" in a trusted comment of tab-separated fields ("timestamp:1\tfile:
// corepkg-osx.zip\tversion:1.0.177"); false when the field is absent.
[[nodiscard]] bool commentField(const std::string& comment, const std::string& name,
                                std::string& value);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string keyIdText(const std::array<unsigned char, 8>& keyId);

}  // namespace package_signature
