#pragma once
// The request journal: every request that reached a simulated service, in order, with its
// decoded body and the status it got. Secrets are masked by member name before they are
// stored; an entry of the stats server or S3 that carried one of the world's secrets anywhere
// (under any name, in the query too) says so first: `carried_secret` lists what it carried.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace kelvo::sim {

class Journal {
  public:
    // Appends an entry and returns its sequence number (from 1).
    long add(const std::string& service, const std::string& method, const std::string& path,
             const std::string& query, Json body, int status, Json extra = Json::object());
    // Entries with a sequence number above `since`, optionally of one service only.
    Json entries(long since = 0, const std::string& service = {}) const;
    void clear();
    // The world's secrets (what, value) that no request to a network service may carry.
    void set_secrets(std::vector<std::pair<std::string, std::string>> secrets);

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> secrets_;
    std::vector<Json> entries_;
    long next_ = 1;
};

// The JSON value with every member whose name says it holds a secret replaced by "***".
Json masked(const Json& value);
// True for member names that hold secrets (passwords, keys, tokens).
bool is_secret_name(const std::string& name);

// The body as the journal shows it: JSON when it parses, text when it is printable, else its
// size (masked when the entry is added).
Json journal_body(const std::string& body);

// The secrets of a world description: the values (six characters or more) of its members named
// "password", "secretkey" or "sessiontoken", with where they are ("server/credentials/secretkey").
std::vector<std::pair<std::string, std::string>> world_secrets(const Json& world);

}  // namespace kelvo::sim
