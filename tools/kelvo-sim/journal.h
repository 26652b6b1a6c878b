#pragma once
// The request journal: every request that reached a simulated service, in order, with its
// decoded body and the status it got. Secrets are masked before they are stored.
#include <mutex>
#include <string>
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

  private:
    mutable std::mutex mutex_;
    std::vector<Json> entries_;
    long next_ = 1;
};

// The JSON value with every member whose name says it holds a secret replaced by "***".
Json masked(const Json& value);
// True for member names that hold secrets (passwords, keys, tokens).
bool is_secret_name(const std::string& name);

// The body as the journal shows it: JSON when it parses, text when it is printable, else its size.
Json journal_body(const std::string& body);

}  // namespace kelvo::sim
