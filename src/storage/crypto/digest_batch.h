#pragma once

// MD5 of many messages of one length at once (records' hashes).

#include <cstddef>
#include <cstdint>

namespace koralt {

// The digests of `count` messages of `length` bytes each, message i at
// data + i * stride, its digest written at out + i * out_stride (the
// digests may lie between the messages, as a record's hash lies before its
// fields). The same digests as Md5 of each message, computed several at a
// time: for many short messages this costs a fraction of one Md5 each.
void Md5Each(const std::uint8_t* data, std::size_t length, std::size_t stride, std::size_t count, std::uint8_t* out,
             std::size_t out_stride);

}  // namespace koralt
