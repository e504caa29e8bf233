// SHA-256 of bytes fed in order, from OpenSSL's libcrypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <openssl/evp.h>

namespace kelvamoor {

using Sha256 = std::array<uint8_t, 32>;

class Sha256Hasher {
public:
    Sha256Hasher() : ctx_(EVP_MD_CTX_new()) { reset(); }
    void reset() { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
    void update(const uint8_t* p, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), p, n) == 1; }
    // The digest of everything fed since the last reset; nothing when the
    // library failed on the way.
    std::optional<Sha256> finish() {
        Sha256 out{};
        unsigned len = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
        return out;
    }

private:
    struct DigestFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx_;
    bool ok_ = false;
};

}  // namespace kelvamoor
