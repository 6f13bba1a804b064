// The compression family's host-free core (the object library kalders_pack_core): the CRC-32, the
// memory gzip stream, whole-buffer compression with its two decoders, and the block-parallel gzip.
// Each part keeps its own header; this one gathers them for the family and its tests.
#pragma once

#include "crc32.h"
#include "gzip_blocks.h"
#include "mem_gzip.h"
#include "pack_codec.h"
