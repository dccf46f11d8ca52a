#pragma once
#include <string_view>

// The declaration files the host writes into a mod's folder so the AssemblyScript compiler sees
// exactly the env functions the host links. Fixed texts, the same on every run of one build: the
// declarations are rendered from the guest interface table (host/guest_interface.h) into the
// prose and helper code every guest shares, which live as TypeScript in host/env_ts/*.ts.
namespace quorvane::host {

// env.ts for mods: the @external declarations plus the small guest-side library every mod shares
// (input readers, safe area, storage wrappers, the command-buffer encoder).
std::string_view mods_env_ts();

// env.ts for services: the request, response, storage, SQL and fetch functions of a service,
// with their string wrappers.
std::string_view services_env_ts();

// tsconfig.json that makes a mod folder an AssemblyScript project.
std::string_view tsconfig_json();

}  // namespace quorvane::host
