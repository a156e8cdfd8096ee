// The SQLite file layer (vfs/) as the store's files name it: the mapping's
// ceiling and the WAL index header, each under the name the layer gives it.
// Declarations only; see vfs/mapped_reads.h and vfs/wal_index.h.
#pragma once

#include "vfs/mapped_reads.h"
#include "vfs/wal_index.h"

namespace notesd::notes {

using vfs::kHeaderChangeWord;
using vfs::kHeaderLastFrameWord;
using vfs::kHeaderSaltWord;
using vfs::kMapCeiling;
using vfs::walBackfill;
using vfs::WalIndexHeader;
using vfs::walIndexHeader;
using vfs::walIndexHeaderAt;
using vfs::walIndexRegion;

}  // namespace notesd::notes
