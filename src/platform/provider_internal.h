#pragma once
// Internal to src/platform: the packet provider the engine calls back for frame timestamps, interface
// names and descriptions and modified blocks. 4.0 ships the declarations but exports no provider.

#include <wireshark.h>

#include <epan/epan.h>
#include <epan/frame_data.h>
#include <wiretap/wtap.h>

struct packet_provider_data {
    wtap* wth = nullptr;                 // reader whose interface descriptions name interfaces; may be null
    const frame_data* ref = nullptr;     // reference frame for relative times
    frame_data* prev_dis = nullptr;      // previous dissected frame
    frame_data* prev_cap = nullptr;      // previous captured frame
    // The reader's interface list (owned by the reader, the same array for its whole life), taken
    // on first use: the engine asks for the interface name of every frame.
    const wtap* interfaces_of = nullptr;
    GArray* interfaces = nullptr;
};

// The four accessors over a packet_provider_data; valid for the whole process.
const packet_provider_funcs* pktveil_provider_funcs();
