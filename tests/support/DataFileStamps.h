#pragma once
// Keeps the data-file check that every page request starts from downloading anything in a test.
#include <filesystem>

#include "base/FileNames.h"
#include "base/Platform.h"
#include "base/Util.h"
#include "proxy/DataFileUpdate.h"
#include "support/TestEnv.h"

namespace grumvale::test {

// Data-file stamps written now in the working directory, with every source at a refused local port.
struct FreshDataFileStamps {
    FreshDataFileStamps() {
        std::filesystem::create_directories("cache/data");
        const DataFileStamp now{version_id(), Clock::now()};
        write_file_via_temp(kLastUpdateStamp, ".", show_stamp(now), false);
        write_file_via_temp(kLastAttemptStamp, ".", show_stamp(now), false);
    }
    ScopedEnv client_base{kDatafileClientBaseSetting, "http://127.0.0.1:1/"};
    ScopedEnv client_main{kDatafileClientMainSetting, "http://127.0.0.1:1/Client.java"};
    ScopedEnv faxbot{kDatafileFaxbotSetting, "http://127.0.0.1:1/faxbot.xml"};
    ScopedEnv userscripts{kDatafileUserscriptBaseSetting, "http://127.0.0.1:1/"};
    ScopedEnv community{kDatafileCommunityBaseSetting, "http://127.0.0.1:1/"};
};

}  // namespace grumvale::test
