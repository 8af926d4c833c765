#pragma once
// Fixed-width reads from file bytes. Callers check the bounds first.
#include <QtEndian>

namespace picture::detail {

inline quint16 le16(const uchar* p)
{
    return qFromLittleEndian<quint16>(p);
}
inline quint32 le32(const uchar* p)
{
    return qFromLittleEndian<quint32>(p);
}
inline qint32 les32(const uchar* p)
{
    return qFromLittleEndian<qint32>(p);
}
inline quint32 be32(const uchar* p)
{
    return qFromBigEndian<quint32>(p);
}

} // namespace picture::detail
