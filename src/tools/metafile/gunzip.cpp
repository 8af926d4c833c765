#include "gunzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace pikora::gunzip {

bool looksLikeGzip(const unsigned char* data, size_t size)
{
    return size >= 10 && data[0] == 0x1F && data[1] == 0x8B && data[2] == 8;
}

bool inflate(const unsigned char* data, size_t size, size_t maxBytes,
             std::vector<unsigned char>& out, std::string& error)
{
    out.clear();
    z_stream z{};
    // 16 + window bits: a gzip wrapper only, whose CRC and length zlib checks at the end.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        error = "cannot inflate the compressed metafile";
        return false;
    }
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(std::min<size_t>(size, UINT_MAX));
    int status = Z_OK;
    // The output grows in steps as it is needed, up to one byte past the cap, which tells
    // a stream that is too long from one that fills the cap exactly.
    constexpr size_t kStep = size_t(1) << 20;
    while (status == Z_OK) {
        const size_t used = size_t(z.total_out);
        if (used > maxBytes)
            break;
        if (used == out.size())
            out.resize(std::min(out.size() + kStep, maxBytes + 1));
        z.next_out = out.data() + used;
        z.avail_out = uInt(out.size() - used);
        status = ::inflate(&z, Z_NO_FLUSH);
        if (status == Z_BUF_ERROR && z.avail_out == 0)
            status = Z_OK; // only the output was full
        // Else Z_BUF_ERROR: the input ended before the stream did.
    }
    const size_t produced = size_t(z.total_out);
    inflateEnd(&z);
    if (produced > maxBytes) {
        out.clear();
        error = "the compressed metafile inflates to too much";
        return false;
    }
    if (status != Z_STREAM_END) {
        out.clear();
        error = status == Z_DATA_ERROR || status == Z_NEED_DICT
                    ? "the compressed metafile is damaged"
                    : "the compressed metafile is cut off";
        return false;
    }
    out.resize(produced);
    return true;
}

} // namespace pikora::gunzip
