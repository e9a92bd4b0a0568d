#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::rs {

// GF(2^8) with the reduction polynomial 0x11D and generator 2. One read-only
// instance per process, built on first use.
struct Gf256 {
    uint8_t exp_table[512];
    uint8_t log_table[256];

    Gf256();
    // Inline so that the field operations below need no call to reach the tables.
    static const Gf256& instance() {
        static const Gf256 tables;
        return tables;
    }

    static uint8_t mul(uint8_t a, uint8_t b) {
        if (a == 0 || b == 0) return 0;
        const Gf256& g = instance();
        return g.exp_table[g.log_table[a] + g.log_table[b]];
    }
    static uint8_t div(uint8_t a, uint8_t b) {
        if (a == 0) return 0;
        const Gf256& g = instance();
        return g.exp_table[(g.log_table[a] - g.log_table[b] + 255) % 255];
    }
    static uint8_t pow(uint8_t a, int p) {
        const Gf256& g = instance();
        int64_t e = (static_cast<int64_t>(g.log_table[a]) * p) % 255;
        if (e < 0) e += 255;
        return g.exp_table[e];
    }
    static uint8_t inverse(uint8_t a) {
        const Gf256& g = instance();
        return g.exp_table[255 - g.log_table[a]];
    }
};

// Polynomials are byte vectors, highest degree first.
std::vector<uint8_t> poly_scale(const std::vector<uint8_t>& p, uint8_t x);
std::vector<uint8_t> poly_add(const std::vector<uint8_t>& p, const std::vector<uint8_t>& q);
std::vector<uint8_t> poly_mul(const std::vector<uint8_t>& p, const std::vector<uint8_t>& q);
uint8_t poly_eval(const std::vector<uint8_t>& p, uint8_t x);

struct DecodedBlock {
    std::vector<uint8_t> data;
    int32_t corrected = 0;
};

// Systematic, errors-only Reed-Solomon code over GF(256); first consecutive root 2^0.
class ReedSolomon {
public:
    explicit ReedSolomon(int parity_bytes);

    std::vector<uint8_t> encode(const std::vector<uint8_t>& message) const;
    std::optional<DecodedBlock> decode(const std::vector<uint8_t>& codeword) const;
    static std::vector<uint8_t> syndromes(const std::vector<uint8_t>& codeword, int count);

    int parity_bytes;
    std::vector<uint8_t> generator;
};

}  // namespace corvane::rs
