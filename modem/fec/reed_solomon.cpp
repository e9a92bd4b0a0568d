/*
 * Provides GF(256) arithmetic by exponent and logarithm tables, polynomial helpers on
 * highest-degree-first vectors, and a systematic Reed-Solomon code. encode appends the remainder
 * of the message divided by the generator, so a valid codeword has all syndromes zero. decode
 * finds the error locator by Berlekamp-Massey, its roots by a Chien search and the error values by
 * Forney, then re-checks the syndromes before returning the message.
 */
#include "modem/fec/reed_solomon.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace corvane::rs {

Gf256::Gf256() {
    std::fill(std::begin(exp_table), std::end(exp_table), uint8_t{0});
    std::fill(std::begin(log_table), std::end(log_table), uint8_t{0});
    // Powers of 2, reduced by 0x11D whenever bit 8 is set: 2^8 = 0x100 ^ 0x11D = 0x1D.
    // log_table[0] stays 0, and mul tests for zero before using it.
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
        exp_table[i] = static_cast<uint8_t>(x);
        log_table[x] = static_cast<uint8_t>(i);
        x <<= 1;
        if (x & 0x100u) x ^= 0x11Du;
    }
    // Doubled so that log a + log b indexes the table without a reduction.
    for (unsigned k = 0; k <= 256; ++k) exp_table[255 + k] = exp_table[k];
}

std::vector<uint8_t> poly_scale(const std::vector<uint8_t>& p, uint8_t x) {
    std::vector<uint8_t> r(p.size());
    for (size_t i = 0; i < p.size(); ++i) r[i] = Gf256::mul(p[i], x);
    return r;
}

std::vector<uint8_t> poly_add(const std::vector<uint8_t>& p, const std::vector<uint8_t>& q) {
    const size_t n = std::max(p.size(), q.size());
    std::vector<uint8_t> r(n, 0);
    // The shorter operand is right-aligned because constant terms sit at the end: {1, 2, 3} + {4,
    // 5} = {1, 6, 6}.
    std::copy(p.begin(), p.end(), r.begin() + static_cast<std::ptrdiff_t>(n - p.size()));
    const size_t off = n - q.size();
    for (size_t i = 0; i < q.size(); ++i) r[off + i] ^= q[i];
    return r;
}

std::vector<uint8_t> poly_mul(const std::vector<uint8_t>& p, const std::vector<uint8_t>& q) {
    if (p.empty() || q.empty()) return {};
    std::vector<uint8_t> r(p.size() + q.size() - 1, 0);
    for (size_t i = 0; i < q.size(); ++i) {
        if (q[i] == 0) continue;
        for (size_t j = 0; j < p.size(); ++j) r[i + j] ^= Gf256::mul(p[j], q[i]);
    }
    return r;
}

uint8_t poly_eval(const std::vector<uint8_t>& p, uint8_t x) {
    if (p.empty()) return 0;
    uint8_t y = p[0];
    for (size_t i = 1; i < p.size(); ++i) y = static_cast<uint8_t>(Gf256::mul(y, x) ^ p[i]);
    return y;
}

ReedSolomon::ReedSolomon(int parity_bytes_) : parity_bytes(parity_bytes_), generator{1} {
    // The unsigned cast rejects negative counts as well as 255 and above.
    if (static_cast<unsigned>(parity_bytes_) >= 255u) {
        throw std::invalid_argument("parity_bytes must be 0..254");
    }
    for (int i = 0; i < parity_bytes_; ++i) {
        // Each factor is x + 2^i, so the generator is monic of degree parity_bytes with roots 2^0
        // .. 2^(parity_bytes-1); a count of 0 leaves {1}.
        generator = poly_mul(generator, {1, Gf256::pow(2, i)});
    }
}

std::vector<uint8_t> ReedSolomon::encode(const std::vector<uint8_t>& message) const {
    const size_t n = static_cast<size_t>(parity_bytes);
    if (message.size() + n > 255) {
        throw std::invalid_argument("RS codeword would exceed 255 bytes (message " +
                                    std::to_string(message.size()) + " + parity " + std::to_string(n) +
                                    ")");
    }
    // The message followed by n zeros, i.e. the message times x^n.
    std::vector<uint8_t> out(message.size() + n, 0);
    std::copy(message.begin(), message.end(), out.begin());
    // Synthetic division by the monic generator; the remainder is the parity.
    for (size_t i = 0; i < message.size(); ++i) {
        const uint8_t c = out[i];
        if (c == 0) continue;
        // generator[0] is 1, so each step cancels out[i] and carries the running remainder into
        // the next n bytes.
        for (size_t j = 1; j <= n; ++j) out[i + j] ^= Gf256::mul(generator[j], c);
    }
    // Restores the message bytes the division overwrote, leaving message then remainder.
    std::copy(message.begin(), message.end(), out.begin());
    return out;
}

std::vector<uint8_t> ReedSolomon::syndromes(const std::vector<uint8_t>& codeword, int count) {
    // s[0] is always 0 and s[k + 1] is the codeword evaluated at 2^k; count <= 0 gives just {0}.
    std::vector<uint8_t> s(static_cast<size_t>(std::max(count, 0)) + 1, 0);
    if (count <= 0) return s;
    const Gf256& gf = Gf256::instance();
    if (codeword.empty()) return s;
    // All count Horner chains advance together, one codeword byte at a time,
    // so that their table look-ups overlap instead of waiting on each other.
    // pow(2, k) has logarithm k mod 255.
    const size_t m = static_cast<size_t>(count);
    std::vector<uint8_t> log_root(m);
    for (size_t k = 0; k < m; ++k) log_root[k] = static_cast<uint8_t>(k % 255);
    // Plain pointers: stores through uint8_t* could otherwise alias the
    // vectors' own fields and force reloads in the inner loop.
    const uint8_t* cw = codeword.data();
    const size_t len = codeword.size();
    const uint8_t* lr = log_root.data();
    const uint8_t* exp_t = gf.exp_table;
    const uint8_t* log_t = gf.log_table;
    uint8_t* y = s.data() + 1;
    for (size_t k = 0; k < m; ++k) y[k] = cw[0];
    for (size_t i = 1; i < len; ++i) {
        const unsigned c = cw[i];
        for (size_t k = 0; k < m; ++k) {
            const unsigned v = y[k];
            // Multiplying by 2^k adds k to the logarithm, and the sum stays inside the doubled
            // table.
            y[k] = static_cast<uint8_t>((v == 0 ? 0u : exp_t[log_t[v] + lr[k]]) ^ c);
        }
    }
    return s;
}

std::optional<DecodedBlock> ReedSolomon::decode(const std::vector<uint8_t>& codeword) const {
    const size_t N = codeword.size();
    const size_t n = static_cast<size_t>(parity_bytes);
    // The codeword must hold at least one message byte and fit in 255 positions.
    if (N > 255 || n >= N) return std::nullopt;

    std::vector<uint8_t> work = codeword;
    const std::vector<uint8_t> S = syndromes(work, parity_bytes);
    if (std::all_of(S.begin(), S.end(), [](uint8_t v) { return v == 0; })) {
        return DecodedBlock{std::vector<uint8_t>(work.begin(), work.end() - static_cast<std::ptrdiff_t>(n)), 0};
    }

    // Berlekamp-Massey on the syndromes without their leading zero.
    std::vector<uint8_t> err{1};
    std::vector<uint8_t> old{1};
    for (size_t i = 0; i < n; ++i) {
        // delta is the discrepancy between syndrome i + 1 and what the current locator predicts
        // from the earlier syndromes.
        uint8_t delta = S[i + 1];
        // j <= i always holds here; the bound only makes that explicit.
        for (size_t j = 1; j < err.size() && j <= i; ++j) {
            delta ^= Gf256::mul(err[err.size() - 1 - j], S[i - j + 1]);
        }
        old.push_back(0);
        if (delta != 0) {
            // When the shifted old locator is longer, the locator must grow, so the two swap
            // roles, scaled so that the update below cancels delta.
            if (old.size() > err.size()) {
                std::vector<uint8_t> next = poly_scale(old, delta);
                old = poly_scale(err, Gf256::inverse(delta));
                err = std::move(next);
            }
            err = poly_add(err, poly_scale(old, delta));
        }
    }
    const auto lead = std::find_if(err.begin(), err.end(), [](uint8_t v) { return v != 0; });
    err.erase(err.begin(), lead);
    if (err.empty()) return std::nullopt;
    const size_t errs = err.size() - 1;
    // A degree above half the parity is uncorrectable: 32 parity bytes correct at most 16 errors.
    if (2 * errs > n) return std::nullopt;

    // Chien search: positions come out in descending byte index.
    const Gf256& gf = Gf256::instance();
    const std::vector<uint8_t> rev(err.rbegin(), err.rend());
    // Horner at 2^i for every i at once (N <= 255, so 2^i has logarithm i);
    // the independent chains overlap as in the syndromes.
    uint8_t value[255];
    // value[i] ends as the reversed locator at 2^i; a zero marks an error at byte N - 1 - i.
    for (size_t i = 0; i < N; ++i) value[i] = rev[0];
    for (size_t j = 1; j < rev.size(); ++j) {
        const uint8_t c = rev[j];
        for (size_t i = 0; i < N; ++i) {
            const unsigned v = value[i];
            value[i] = static_cast<uint8_t>((v == 0 ? 0u : gf.exp_table[gf.log_table[v] + i]) ^ c);
        }
    }
    std::vector<size_t> positions;
    for (size_t i = 0; i < N; ++i) {
        if (value[i] == 0) positions.push_back(N - 1 - i);
    }
    // A root count unequal to the degree means more errors than the code can place.
    if (positions.size() != errs || positions.empty()) return std::nullopt;

    // Forney.
    std::vector<uint8_t> e_loc{1};
    for (size_t p : positions) {
        const int coef = static_cast<int>(N - 1 - p);
        e_loc = poly_mul(e_loc, poly_add({1}, {Gf256::pow(2, coef), 0}));
    }
    const std::vector<uint8_t> s_rev(S.rbegin(), S.rend());
    std::vector<uint8_t> omega = poly_mul(s_rev, e_loc);
    // Keeps the last e_loc.size() coefficients, i.e. the product reduced modulo x^e_loc.size().
    omega.erase(omega.begin(), omega.end() - static_cast<std::ptrdiff_t>(e_loc.size()));

    std::vector<uint8_t> X(positions.size());
    for (size_t k = 0; k < positions.size(); ++k) X[k] = gf.exp_table[N - 1 - positions[k]];

    std::vector<uint8_t> E(N, 0);
    for (size_t k = 0; k < positions.size(); ++k) {
        const uint8_t xi = Gf256::inverse(X[k]);
        uint8_t prime = 1;
        for (size_t j = 0; j < positions.size(); ++j) {
            if (j == k) continue;
            prime = Gf256::mul(prime, static_cast<uint8_t>(1 ^ Gf256::mul(xi, X[j])));
        }
        const uint8_t y = Gf256::mul(X[k], poly_eval(omega, xi));
        // Forney's value with first root 2^0: X times the evaluator at 1/X, over the product of (1
        // + X_j/X).
        E[positions[k]] = (y == 0) ? 0 : Gf256::div(y, prime);
    }
    for (size_t i = 0; i < N; ++i) work[i] ^= E[i];

    const std::vector<uint8_t> check = syndromes(work, parity_bytes);
    // A nonzero syndrome after correction marks a miscorrection, so the block is rejected rather
    // than returned wrong.
    if (std::any_of(check.begin(), check.end(), [](uint8_t v) { return v != 0; })) return std::nullopt;

    work.resize(N - n);
    return DecodedBlock{std::move(work), static_cast<int32_t>(positions.size())};
}

}  // namespace corvane::rs
