// write_env_ts <mods|services> <output file>
// Writes a declaration text of the host into the bundled guests' folder at build time, so they
// compile against exactly what the host links. The file is rewritten only when its text changed:
// an edit elsewhere in the host does not rebuild the guests.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "host/env_ts.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: write_env_ts <mods|services> <output file>\n";
        return 2;
    }
    const std::string_view which = argv[1];
    std::string_view text;
    if (which == "mods") text = quorvane::host::mods_env_ts();
    else if (which == "services") text = quorvane::host::services_env_ts();
    else {
        std::cerr << "write_env_ts: unknown text \"" << which << "\" (mods or services)\n";
        return 2;
    }
    const std::string path = argv[2];
    {
        std::ifstream old(path, std::ios::binary);
        if (old) {
            std::string current((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
            if (current == text) return 0;
        }
    }
    // Written beside the target and moved over it, so a failed build leaves no half file that a
    // later build would take as current.
    const std::string staging = path + ".tmp";
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            std::cerr << "write_env_ts: cannot write " << staging << "\n";
            return 1;
        }
    }
    if (std::rename(staging.c_str(), path.c_str()) != 0) {
        std::cerr << "write_env_ts: cannot move " << staging << " to " << path << "\n";
        std::remove(staging.c_str());
        return 1;
    }
    return 0;
}
