#pragma once
// The stats server's database: sensors and their owners, firmware images, the credentials it
// issues and its messages. Built from the world file; changed at run time by the control API.
#include <map>
#include <string>

#include "core/json.h"

namespace kelvo::sim {

struct Credentials {
    std::string accesskey;
    std::string secretkey;
    std::string bucket;
    std::string region;
    std::string sessiontoken;  // empty: the credentials carry no session token
};

struct ServerDb {
    std::string status_message;   // body of "/kelvosync/checkserver" (empty: in service)
    std::string server_status;    // `server_status` of "/kelvosync/check_status_version"
    std::string upgrade_version;  // `kelvosync_upgrade_version`
    double clock_offset = 0.0;    // server clock minus the real clock, seconds
    Credentials credentials;
    Json devices = Json::object();   // second and first generation: serial -> device dictionary
    Json devices3 = Json::object();  // third generation and gateway: mac32 -> record
    std::map<std::string, std::string> firmware;    // firmware id -> page image
    std::map<std::string, std::string> partitions;  // fwid -> partition image
    Json users = Json::object();                    // user name -> {"password", "record"}
    std::string device_account_user;
    std::string device_account_password;
    long next_serial = 5000000;
    long next_chunkgroup = 7000;
    // The upload-complete calls answer 200 only when the named object is in the issued
    // bucket (404 otherwise); false: a lenient server that answers 200 regardless.
    bool uploadcomplete_checks_object = true;
};

}  // namespace kelvo::sim
