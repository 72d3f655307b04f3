#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/hex.hpp"

namespace base {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
  if (state_->finished) throw std::logic_error("SHA-256 already finished");
  if (data.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

Sha256Digest Sha256::finish() {
  if (state_->finished) throw std::logic_error("SHA-256 already finished");
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &length) != 1 || length != out.size()) {
    throw std::runtime_error("SHA-256 final failed");
  }
  state_->finished = true;
  return out;
}

std::string Sha256::finish_hex() {
  const Sha256Digest digest = finish();
  return hex_encode(digest);
}

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

std::string sha256_file_hex(const std::filesystem::path& path, std::size_t block_size,
                            const Progress& progress) {
  return sha256_file(path, Links::Refuse, block_size, progress);
}

std::string sha256_fd_hex(int fd, std::size_t block_size, const Cancel& cancel) {
  Sha256 hasher;
  std::vector<std::uint8_t> buffer(block_size == 0 ? 1 << 20 : block_size);
  for (;;) {
    if (cancel) cancel();
    const std::size_t got = read_some(fd, buffer);
    if (got == 0) break;
    hasher.update(ByteView(buffer.data(), got));
  }
  return hasher.finish_hex();
}

std::string sha256_file(const std::filesystem::path& path, Links links, std::size_t block_size,
                        const Progress& progress, const Cancel& cancel) {
  // Only regular files have contents to hash: a FIFO or a device would block or never end. The
  // descriptor is closed on every way out, including a progress callback that throws to stop.
  const ReadableFile file = open_regular_file(path, links);
  Sha256 hasher;
  std::vector<std::uint8_t> buffer(block_size == 0 ? 1 << 20 : block_size);
  std::uint64_t done = 0;
  for (;;) {
    if (cancel) cancel();
    const std::size_t got = read_some(file.fd.get(), buffer);
    if (got == 0) break;
    hasher.update(ByteView(buffer.data(), got));
    done += got;
    if (progress) progress(done, std::max(done, file.status.size));
  }
  return hasher.finish_hex();
}

}  // namespace base
