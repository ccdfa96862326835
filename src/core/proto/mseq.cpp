#include "proto/mseq.hpp"

namespace velkor::proto::mseq {

namespace {

// On-request data octets of the OPERATE M-sequence codes 0 to 7: 0 TYPE_0,
// 1 TYPE_1_2, 4 and 5 TYPE_2_V with 1 and 2 octets, 6 and 7 TYPE_1_V (or
// TYPE_2_V) with 8 and 32 octets.  Codes 2 and 3 are reserved: no octets.
constexpr int kOperateOctets[8] = {1, 2, 0, 0, 1, 2, 8, 32};

struct Preoperate {
    Type type;
    int octets;
    int recovery;  // minimum recovery time in bit times
};
constexpr Preoperate kPreoperate[4] = {
    {Type::Type0, 1, 100}, {Type::Type1_2, 2, 100}, {Type::Type1_V, 8, 210}, {Type::Type1_V, 32, 550}};

// TYPE_2_n for input and output lengths of 0, 1 or 2 octets.
constexpr int kType2[3][3] = {{0, 3, 4}, {1, 5, 6}, {2, 6, 7}};

constexpr const char *kNames[kTypeCount] = {
    nullptr,  "TYPE_0",   "TYPE_1_2", "TYPE_1_V", "TYPE_1_1/1_2", "TYPE_2_0", "TYPE_2_1",
    "TYPE_2_2", "TYPE_2_3", "TYPE_2_4", "TYPE_2_5", "TYPE_2_6",     "TYPE_2_7"};

int clamp(int n) { return n < 0 ? 0 : n > kLonger ? kLonger : n; }

Isdu operate_without_process_data(std::uint8_t cap) {
    const int octets = kOperateOctets[(cap >> 1) & 7];
    return {octets == 1 ? Type::Type0 : octets == 2 ? Type::Type1_2 : Type::None, octets};
}

}  // namespace

const char *type_name(Type t) {
    const auto i = static_cast<std::size_t>(t);
    return i < kTypeCount ? kNames[i] : nullptr;
}

Capability decode_capability(std::uint8_t cap, int pdIn, int pdOut) {
    const int in = clamp(pdIn), out = clamp(pdOut);
    Isdu operate;
    if (in == kLonger || out == kLonger)
        operate = {Type::Type1_1_2, 2};
    else if (in == 0 && out == 0)
        operate = operate_without_process_data(cap);
    else
        operate = {static_cast<Type>(static_cast<int>(Type::Type2_0) + kType2[in][out]), 1};
    const Preoperate &pre = kPreoperate[(cap >> 4) & 3];
    return {(cap & 1) != 0, operate, {pre.type, pre.octets}, pre.recovery};
}

}  // namespace velkor::proto::mseq
