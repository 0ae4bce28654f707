#pragma once
// Internal to src/platform: the library objects behind the capture records, reader and writer.

#include <wireshark.h>

#include <wiretap/wtap.h>
#include <wsutil/buffer.h>

#include "platform/capture.h"

// In this library release the record and its bytes buffer are separate objects that travel together.
struct pktveil_record {
    wtap_rec rec;
    Buffer buf;
};

struct pktveil_reader {
    wtap* wth = nullptr;
};

struct pktveil_writer {
    wtap_dumper* pdh = nullptr;
    wtap_dump_params params{};   // must stay valid until the writer is closed
    // Stands in for the interface list when the input had none at open (see pktveil_writer_open).
    wtapng_iface_descriptions_t placeholder_info{};
};
