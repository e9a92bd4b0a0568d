// Every Viterbi kernel the build has, held to the scalar one: the same bits, path metrics and
// decisions on the same soft inputs. The process only ever runs its fastest kernel, so without
// this a kernel that differs from the others would go unseen wherever it is not the fastest.

#include "modem/fec/viterbi.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "modem/fec/convolutional.hpp"
#include "tests/error_text.hpp"

namespace {

using corvane::fec::convolutional_encode;
using corvane::fec::viterbi_decode_with;
using corvane::fec::viterbi_kernel_available;
using corvane::fec::viterbi_kernel_name;
using corvane::fec::ViterbiKernel;
using corvane::fec::ViterbiTrace;
using corvane::testing_support::error_text;
using Soft = std::vector<double>;

struct Case {
    std::string label;
    size_t n;
    Soft soft;
};

// Each shape turns an ideal soft value (+1 for code bit 0, -1 for 1) into the one decoded, in
// ways that tell kernels apart: ties, erasures, sums that overflow to infinities and their
// differences to NaN, subnormals, magnitudes that absorb one another.
std::vector<Case> cases() {
    std::mt19937 rng(2025);
    std::normal_distribution<double> noise(0.0, 1.0);
    const auto one_in = [&](unsigned k) { return rng() % k == 0; };
    struct Shape {
        const char* label;
        std::function<double(double)> soft;
    };
    const std::vector<Shape> shapes = {
        {"noisy", [&](double v) { return v + noise(rng); }},
        {"whole numbers, ties everywhere", [&](double v) { return std::round(v + 2.0 * noise(rng)); }},
        {"all erased", [](double) { return 0.0; }},
        {"a third erased, signed zeros",
         [&](double v) { return one_in(3) ? (one_in(2) ? 0.0 : -0.0) : v + 0.8 * noise(rng); }},
        {"huge", [&](double v) { return (v + noise(rng)) * 1e300; }},
        {"the largest finite", [&](double v) { return v + 0.5 * noise(rng) > 0.0 ? DBL_MAX : -DBL_MAX; }},
        {"subnormal", [&](double v) { return (v + noise(rng)) * 1e-310; }},
        {"the smallest subnormal, zero and its negation",
         [&](double v) { return one_in(3) ? 0.0 : (v + noise(rng) > 0.0 ? 1.0 : -1.0) * DBL_TRUE_MIN; }},
        {"magnitudes from 1e-320 to 1e300",
         [&](double v) { return (v + 0.5 * noise(rng)) * std::pow(10.0, static_cast<double>(rng() % 621) - 320.0); }},
        {"infinities and NaN among noise",
         [&](double v) {
             constexpr double kInf = std::numeric_limits<double>::infinity();
             if (!one_in(40)) return v + noise(rng);
             const double special[] = {kInf, -kInf, std::nan("")};
             return special[rng() % 3];
         }},
    };
    std::vector<Case> out;
    // Odd and even step counts, one butterfly row and many, the longest block.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{255}, size_t{8 * 164}}) {
        for (const Shape& shape : shapes) {
            std::vector<uint8_t> bits(n);
            for (uint8_t& b : bits) b = static_cast<uint8_t>(rng() & 1u);
            const std::vector<uint8_t> code = convolutional_encode(bits);
            Soft soft(code.size());
            for (size_t i = 0; i < code.size(); ++i) soft[i] = shape.soft(1.0 - 2.0 * code[i]);
            out.push_back({std::string(shape.label) + ", " + std::to_string(n) + " bits", n, std::move(soft)});
        }
    }
    return out;
}

// The same bits, or two NaNs: which NaN a sum of two passes on is the compiler's choice of operand
// order, and no comparison tells one NaN from another.
bool same_metric(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

class ViterbiKernelAgainstScalar : public testing::TestWithParam<ViterbiKernel> {};

TEST_P(ViterbiKernelAgainstScalar, SameBitsMetricsAndDecisions) {
    const ViterbiKernel kernel = GetParam();
    if (!viterbi_kernel_available(kernel)) {
        GTEST_SKIP() << "the " << viterbi_kernel_name(kernel)
                     << " kernel is not in this build or this processor cannot run it";
    }
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label);
        ViterbiTrace scalar;
        ViterbiTrace other;
        const std::vector<uint8_t> scalar_bits = viterbi_decode_with(ViterbiKernel::kScalar, c.soft, c.n, &scalar);
        const std::vector<uint8_t> bits = viterbi_decode_with(kernel, c.soft, c.n, &other);
        EXPECT_EQ(bits, scalar_bits);
        for (size_t s = 0; s < scalar.metrics.size(); ++s) {
            if (!same_metric(other.metrics[s], scalar.metrics[s])) {
                ADD_FAILURE() << "first differing metric: state " << s << ", " << other.metrics[s]
                              << " where the scalar kernel has " << scalar.metrics[s];
                break;
            }
        }
        ASSERT_EQ(other.decisions.size(), scalar.decisions.size());
        for (size_t i = 0; i < scalar.decisions.size(); ++i) {
            if (other.decisions[i] != scalar.decisions[i]) {
                ADD_FAILURE() << "first differing decision: step " << i / 64 << ", state " << i % 64;
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ViterbiKernelAgainstScalar, testing::Values(ViterbiKernel::kSse2, ViterbiKernel::kAvx2),
                         [](const testing::TestParamInfo<ViterbiKernel>& info) {
                             return std::string(viterbi_kernel_name(info.param));
                         });

TEST(ViterbiKernels, OnlyKnownKernelsDecode) {
    EXPECT_TRUE(viterbi_kernel_available(ViterbiKernel::kScalar));
    const auto unknown = static_cast<ViterbiKernel>(7);
    EXPECT_FALSE(viterbi_kernel_available(unknown));
    EXPECT_EQ(error_text([&] { viterbi_decode_with(unknown, Soft(12, 1.0), 0); }),
              "Viterbi kernel unknown is not available on this build or processor");
    // The length is checked first, as viterbi_decode checks it.
    EXPECT_EQ(error_text([&] { viterbi_decode_with(ViterbiKernel::kScalar, Soft(11, 1.0), 0); }),
              "soft_bits length 11 != expected 12");
}

}  // namespace
