#include "base/log.hpp"
#include "database/setup.hpp"

int main() {
    wendal::logLine("Preparing the database");
    wendal::SetupDatabase();
    wendal::closeDatabase();
    return 0;
}
