#pragma once
// Input reader, dissection session and context of the current file.

struct pktveil_platform_session {
    // reader, session, dissection context, frame-data slots
};
