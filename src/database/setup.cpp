/*
 * Holds the process's one DbMap. Closing it does not destroy it, so references from dbMap stay
 * valid afterwards.
 */
#include "database/setup.hpp"

#include <cassert>
#include <cstdlib>
#include <iostream>

namespace wendal {
namespace {
std::unique_ptr<DbMap> gDbMap;
}

Result<std::unique_ptr<DbMap>> prepareDatabase(const std::string& conninfo) {
    auto db = DbMap::open(conninfo);
    if (!db) return db.error();
    // On failure the opened DbMap is destroyed on return; callers only get one whose schema is
    // ready.
    if (auto st = (*db)->createSchema(); !st) return st.error();
    return db;
}

void SetupDatabase(const std::string& url) {
    if (gDbMap) return;
    auto db = prepareDatabase(url);
    if (!db) {
        std::cerr << db.error().message << std::endl;
        std::exit(2);
    }
    gDbMap = std::move(db.value());
}

DbMap& dbMap() {
    assert(gDbMap && "SetupDatabase must run first");
    return *gDbMap;
}

void closeDatabase() {
    if (gDbMap) gDbMap->close();
}

}  // namespace wendal
