#pragma once
// Compressed metafiles (.wmz, .emz) are a WMF or EMF in a gzip wrapper. They are inflated here, in
// the helper, with a cap on what they inflate to: a small file can claim gigabytes.
#include <cstddef>
#include <string>
#include <vector>

namespace pikora::gunzip {

// True when the bytes start with a gzip member header (deflate method).
bool looksLikeGzip(const unsigned char* data, size_t size);

// Inflates the first gzip member into `out`. False, with the reason in `error`, when the stream
// is damaged, cut off, fails its checksum or would inflate to more than `maxBytes`.
bool inflate(const unsigned char* data, size_t size, size_t maxBytes,
             std::vector<unsigned char>& out, std::string& error);

} // namespace pikora::gunzip
