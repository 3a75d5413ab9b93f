// The process-wide login record of the transfer management, passed to every login.
// Stand-in until the transfer management is built: the accessor alone.
#pragma once

#include "psdk/sdk/Login.h"

class SCLoginRecord {
public:
    // Created on first use, empty texts and bStandalone true; never freed.
    static psdk::LoginRecord* instance() {
        static psdk::LoginRecord* p = new psdk::LoginRecord();
        return p;
    }
};
