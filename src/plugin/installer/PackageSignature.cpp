#include "PackageSignature.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tarsel_core_key.h"

namespace package_signature {
namespace {

constexpr size_t kSignatureSize = crypto_sign_BYTES;  // 64
constexpr size_t kKeyIdSize = 8;
// Both blobs share one layout: two algorithm bytes, eight key id bytes, then the key or the
// signature.
constexpr size_t kPublicKeyBlobSize = 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr size_t kSignatureBlobSize = 2 + kKeyIdSize + kSignatureSize;              // 74
constexpr size_t kHashSize = crypto_generichash_BYTES_MAX;                          // 64
// minisign's own comment limits keep real signature files far below this.
constexpr size_t kMaxSignatureFileSize = 64 * 1024;
constexpr size_t kReadChunkSize = 64 * 1024;
constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

FilePtr openForReading(const std::string& path) {
  // A null FILE* may be wrapped too, since unique_ptr does not call its deleter on null; callers
  // test the pointer.
  return FilePtr(std::fopen(path.c_str(), "rb"), &std::fclose);
}

// Uses errno as it stands, so call it directly after the failing stdio call.
std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

[[nodiscard]] bool sodiumReady(std::string& error) {
  // The static runs sodium_init once, even with several threads, and remembers a failure for later
  // calls. sodium_init returns 1 when the library was already initialised, hence >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) error = "libsodium could not be initialised";
  return ready;
}

bool startsWith(const std::string& text, const char* prefix) {
  // compare clamps the range to the text, so a text shorter than the prefix is merely unequal.
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Decodes standard base64 that must fill exactly `size` bytes.
[[nodiscard]] bool decodeBase64(const std::string& text, unsigned char* out, size_t size) {
  size_t decoded = 0;
  const char* end = nullptr;
  // The null ignore list means that no character is skipped, not even a space. Because end is
  // passed, libsodium stops at a foreign character without failing, so the return below has to
  // check that the whole text was used.
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &decoded, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  return decoded == size && end == text.data() + text.size();
}

// Lines without their "\n" or "\r\n"; empty lines at the end are dropped.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\r\n\nb\n\n" gives "a", "", "b": the inner empty line stays and counts towards the line
  // totals that the parsers check.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

[[nodiscard]] bool readSmallFile(const std::string& path, std::string& text, std::string& error) {
  FilePtr file = openForReading(path);
  if (!file) {
    error = errnoText("cannot open signature file", path);
    return false;
  }
  // One byte above the limit, so that a single read shows whether the file is too large without
  // loading the rest of it.
  std::vector<char> buffer(kMaxSignatureFileSize + 1);
  size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
  if (std::ferror(file.get())) {
    error = errnoText("cannot read signature file", path);
    return false;
  }
  if (n > kMaxSignatureFileSize) {
    error = "signature file is too large: " + path;
    return false;
  }
  text.assign(buffer.data(), n);
  return true;
}

// The decoded signature file. fileSignature covers the file or its hash, depending on algorithm;
// globalSignature covers fileSignature followed by trustedComment.
struct Signature {
  std::array<unsigned char, 2> algorithm{};
  std::array<unsigned char, kKeyIdSize> keyId{};
  std::array<unsigned char, kSignatureSize> fileSignature{};
  std::string trustedComment;
  std::array<unsigned char, kSignatureSize> globalSignature{};
};

// On failure sig may be partly written, so it is usable only after true.
[[nodiscard]] bool parseSignature(const std::string& text, Signature& sig, std::string& error) {
  std::vector<std::string> lines = splitLines(text);
  if (lines.size() != 4) {
    error = "signature file is malformed: expected 4 lines";
    return false;
  }
  if (!startsWith(lines[0], kUntrustedPrefix)) {
    error = "signature file is malformed: no untrusted comment";
    return false;
  }
  unsigned char blob[kSignatureBlobSize];
  if (!decodeBase64(lines[1], blob, sizeof blob)) {
    error = "signature file is malformed: bad signature line";
    return false;
  }
  if (!startsWith(lines[2], kTrustedPrefix)) {
    error = "signature file is malformed: no trusted comment";
    return false;
  }
  if (!decodeBase64(lines[3], sig.globalSignature.data(), sig.globalSignature.size())) {
    error = "signature file is malformed: bad trusted comment signature";
    return false;
  }
  // Bytes 0-1 are the algorithm, 2-9 the key id and 10-73 the signature; decodeBase64 has already
  // made sure that all 74 are there.
  std::memcpy(sig.algorithm.data(), blob, 2);
  std::memcpy(sig.keyId.data(), blob + 2, kKeyIdSize);
  std::memcpy(sig.fileSignature.data(), blob + 2 + kKeyIdSize, kSignatureSize);
  sig.trustedComment = lines[2].substr(std::strlen(kTrustedPrefix));
  return true;
}

// The file a signature is checked against: an open descriptor (read from its start, by
// offset) or, without one, a path. shown names it in errors.
struct SignedFile {
  std::string shown;
  int fd = -1;
};

// Hands the descriptor's content from its start to consume(data, size), chunk by chunk.
template <typename Consume>
[[nodiscard]] bool readDescriptorChunks(const SignedFile& file, std::string& error,
                                        Consume consume) {
  std::vector<unsigned char> buffer(kReadChunkSize);
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(file.fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errnoText("cannot read", file.shown);
      return false;
    }
    if (n == 0) return true;
    consume(buffer.data(), static_cast<size_t>(n));
    at += n;
  }
}

// Hands the file's content to consume(data, size), chunk by chunk.
template <typename Consume>
[[nodiscard]] bool readChunks(const SignedFile& source, std::string& error, Consume consume) {
  if (source.fd >= 0) return readDescriptorChunks(source, error, consume);
  const std::string& path = source.shown;
  FilePtr file = openForReading(path);
  if (!file) {
    error = errnoText("cannot open", path);
    return false;
  }
  std::vector<unsigned char> buffer(kReadChunkSize);
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    consume(buffer.data(), n);
  }
  if (std::ferror(file.get())) {
    error = errnoText("cannot read", path);
    return false;
  }
  return true;
}

[[nodiscard]] bool hashFile(const SignedFile& path, unsigned char* hash, std::string& error) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kHashSize);
  if (!readChunks(path, error, [&](const unsigned char* data, size_t size) {
        crypto_generichash_update(&state, data, size);
      })) {
    return false;
  }
  crypto_generichash_final(&state, hash, kHashSize);
  return true;
}

[[nodiscard]] bool readWholeFile(const SignedFile& path, std::vector<unsigned char>& data,
                                 std::string& error) {
  return readChunks(path, error, [&](const unsigned char* chunk, size_t size) {
    data.insert(data.end(), chunk, chunk + size);
  });
}

// knownHash: the file's hash, taken as it was written; null to hash the file here.
[[nodiscard]] bool verifyFileSignature(const SignedFile& path, const Signature& sig,
                                       const PublicKey& key, std::string& error,
                                       const FileHash* knownHash = nullptr) {
  bool valid = false;
  if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'D') {
    static_assert(FileHash().size() == kHashSize, "one hash for both");
    unsigned char hash[kHashSize];
    if (knownHash != nullptr) {
      std::memcpy(hash, knownHash->data(), kHashSize);
    } else if (!hashFile(path, hash, error)) {
      return false;
    }
    valid = crypto_sign_verify_detached(sig.fileSignature.data(), hash, sizeof hash,
                                        key.key.data()) == 0;
  } else if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd') {
    std::vector<unsigned char> data;
    if (!readWholeFile(path, data, error)) return false;
    valid = crypto_sign_verify_detached(sig.fileSignature.data(), data.data(), data.size(),
                                        key.key.data()) == 0;
  } else {
    error = "signature algorithm is not supported";
    return false;
  }
  if (!valid) error = "the signature does not match the file";
  return valid;
}

[[nodiscard]] bool verifyTrustedComment(const Signature& sig, const PublicKey& key,
                                        std::string& error) {
  // The signed message is the 64 signature bytes and then the comment, so a 30-byte comment makes
  // 94 bytes. This ties the comment to this file signature: one copied from another signature file
  // fails.
  std::vector<unsigned char> message(sig.fileSignature.begin(), sig.fileSignature.end());
  message.insert(message.end(), sig.trustedComment.begin(), sig.trustedComment.end());
  if (crypto_sign_verify_detached(sig.globalSignature.data(), message.data(), message.size(),
                                  key.key.data()) != 0) {
    error = "the trusted comment's signature is not valid";
    return false;
  }
  return true;
}

}  // namespace

std::string keyIdText(const std::array<unsigned char, 8>& keyId) {
  // minisign reads the id as a little-endian number.
  char text[2 * kKeyIdSize + 1];
  for (size_t i = 0; i < kKeyIdSize; ++i) {
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in text[16]. Id bytes 01 02 up to 08 print as 0807060504030201.
    std::snprintf(text + 2 * i, 3, "%02X", keyId[kKeyIdSize - 1 - i]);
  }
  return text;
}

bool parsePublicKey(const std::string& text, PublicKey& key, std::string& error) {
  std::vector<std::string> lines = splitLines(text);
  // The comment line is optional, so a bare base64 line is accepted as well.
  if (lines.size() == 2 && startsWith(lines[0], kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) {
    error = "public key is malformed: expected one base64 line";
    return false;
  }
  unsigned char blob[kPublicKeyBlobSize];
  if (!decodeBase64(lines[0], blob, sizeof blob)) {
    error = "public key is malformed: bad base64 line";
    return false;
  }
  if (blob[0] != 'E' || blob[1] != 'd') {
    error = "public key algorithm is not supported";
    return false;
  }
  std::memcpy(key.keyId.data(), blob + 2, kKeyIdSize);
  std::memcpy(key.key.data(), blob + 2 + kKeyIdSize, key.key.size());
  return true;
}

bool trustedPublicKey(PublicKey& key, std::string& error) {
  const std::string configured = TARSEL_CORE_PUBLIC_KEY;
  // Tested before parsing so that a build without a key gets its own message, not one about a
  // malformed key.
  if (configured.empty()) {
    error = "no trusted public key was configured at build time";
    return false;
  }
  return parsePublicKey(configured, key, error);
}

// For callers that don't need the trusted comment; its signature is still checked.
bool verifyFile(const std::string& path, const std::string& signaturePath,
                const PublicKey& key, std::string& error) {
  std::string comment;
  return verifyFile(path, signaturePath, key, error, comment);
}

// Fields are separated by tabs and the first match wins; value is untouched when none matches. For
// "file" in "timestamp:17\tfile:core.zip", the first field ends at 12, the second starts at 13,
// and the value is the 8 characters from 18, "core.zip".
bool commentField(const std::string& comment, const std::string& name, std::string& value) {
  const std::string prefix = name + ":";
  size_t start = 0;
  // start may equal the size, for an empty last field, but never go past it, where compare would
  // throw.
  while (start <= comment.size()) {
    size_t end = comment.find('\t', start);
    if (end == std::string::npos) end = comment.size();
    // The length test matters when name itself contains a tab: the prefix could then match across
    // the field's end and the value's length would wrap around.
    if (comment.compare(start, prefix.size(), prefix) == 0 && end - start >= prefix.size()) {
      value = comment.substr(start + prefix.size(), end - start - prefix.size());
      return true;
    }
    start = end + 1;
  }
  return false;
}

namespace {

[[nodiscard]] bool verify(const SignedFile& path, const FileHash* knownHash,
                          const std::string& signaturePath, const PublicKey& key,
                          std::string& error, std::string& trustedComment) {
  if (!sodiumReady(error)) return false;
  std::string text;
  if (!readSmallFile(signaturePath, text, error)) return false;
  Signature sig;
  if (!parseSignature(text, sig, error)) return false;
  if (sig.keyId != key.keyId) {
    error = "signed with key " + keyIdText(sig.keyId) + ", not the trusted key " +
            keyIdText(key.keyId);
    return false;
  }
  if (!verifyFileSignature(path, sig, key, error, knownHash)) return false;
  if (!verifyTrustedComment(sig, key, error)) return false;
  trustedComment = sig.trustedComment;
  return true;
}

}  // namespace

bool verifyFile(const std::string& path, const std::string& signaturePath,
                const PublicKey& key, std::string& error, std::string& trustedComment) {
  return verify(SignedFile{path}, nullptr, signaturePath, key, error, trustedComment);
}

bool verifyFileWithHash(const std::string& path, const FileHash& fileHash,
                        const std::string& signaturePath, const PublicKey& key,
                        std::string& error, std::string& trustedComment) {
  return verify(SignedFile{path}, &fileHash, signaturePath, key, error, trustedComment);
}

bool verifyDescriptorWithHash(int fd, const std::string& shown, const FileHash& fileHash,
                              const std::string& signaturePath, const PublicKey& key,
                              std::string& error, std::string& trustedComment) {
  return verify(SignedFile{shown, fd}, &fileHash, signaturePath, key, error, trustedComment);
}

}  // namespace package_signature
