/*
 * Turns the worker's raw alert texts into entries whose strings are all valid UTF-8, and writes
 * those entries as JSON in two shapes: the Alertmanager request body and the state file. The state
 * file is read back only if it has exactly the shape fleetStateJson writes, so labels and
 * readLabels must change together. Times are milliseconds since the Unix epoch, rendered in UTC
 * with milliseconds. fleetExplainLines builds the same entry and label set to describe an alert
 * without sending it.
 */
#include "fleet/alert.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// A state file whose alerts array is longer than this is refused whole, before any item is read.
constexpr size_t maxStateEntries = 4096;

// The JSON text of a value, every byte that is no part of a UTF-8 character
// replaced by U+FFFD: it never throws for the bytes of a text.
std::string dump(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Repairs the text by a round trip: dumping with the replace handler puts U+FFFD in place of each
// bad byte, and parsing the result gives the repaired string. Null and empty both give an empty
// string. Any other input gives a non-empty string, because each byte is either kept or replaced.
std::string validUtf8(const char* text)
{
    if (text == nullptr || *text == '\0')
        return std::string();
    return json::parse(dump(json(text))).get<std::string>();
}

// Only a null or empty label becomes "Unknown", so a label written by fleetEntryOf is never empty.
std::string labelText(const char* text)
{
    std::string value = validUtf8(text);
    return value.empty() ? "Unknown" : value;
}

// Seven keys, with job fixed. readLabels checks for exactly seven keys and reads six names, so
// adding a label means changing both functions.
json labels(const FleetEntry& e)
{
    return json { { "alertname", e.alertname }, { "severity", e.severity }, { "instance", e.instance },
        { "component", e.component }, { "group", e.group }, { "row", e.row }, { "job", "mox" } };
}

// Reads a label set as `labels` writes it, nothing more and nothing less.
bool readLabels(const json& value, FleetEntry& e)
{
    // Parallel arrays: the index i pairs each field with its JSON key.
    std::string* const fields[] = { &e.alertname, &e.severity, &e.instance, &e.component, &e.group, &e.row };
    const char* const names[] = { "alertname", "severity", "instance", "component", "group", "row" };
    // value("job", json()) gives null when the key is absent, and null never equals "mox". The
    // size check refuses extra keys.
    if (!value.is_object() || value.size() != 7 || value.value("job", json()) != "mox")
        return false;
    for (size_t i = 0; i < 6; ++i) {
        auto at = value.find(names[i]);
        // An empty label is refused because fleetEntryOf never writes one.
        if (at == value.end() || !at->is_string() || at->get_ref<const std::string&>().empty())
            return false;
        *fields[i] = at->get<std::string>();
    }
    return true;
}

// Only a non-negative integer is accepted. A missing key, a float or a negative value makes the
// whole item fail.
bool readTime(const json& entry, const char* name, int64_t& ms)
{
    auto at = entry.find(name);
    if (at == entry.end() || !at->is_number_integer() || at->get<int64_t>() < 0)
        return false;
    ms = at->get<int64_t>();
    return true;
}

} // namespace

const char* fleetSeverityLabel(uint32_t dmiSeverity)
{
    return dmiSeverity == 0x10 || dmiSeverity == 0x20 ? "critical" : dmiSeverity == 0x08 ? "warning" : "info";
}

FleetEntry fleetEntryOf(const FleetAlert& alert)
{
    FleetEntry e;
    e.alertname = labelText(alert.alertname);
    e.severity = labelText(alert.severity);
    e.instance = labelText(alert.instance);
    e.component = labelText(alert.component);
    e.group = labelText(alert.group);
    e.row = labelText(alert.row);
    e.summary = validUtf8(alert.summary);
    e.description = validUtf8(alert.description);
    // A zero or negative handled time becomes 0. The alert starts and was last seen at the same
    // moment, and endsMs stays 0, which means open.
    e.startsMs = e.lastSeenMs = alert.handledMs > 0 ? alert.handledMs : 0;
    return e;
}

// Summary, description and times are ignored, so a repeat with new text counts as the same alert.
bool fleetSameAlert(const FleetEntry& a, const FleetEntry& b)
{
    return a.alertname == b.alertname && a.severity == b.severity && a.instance == b.instance
        && a.component == b.component && a.group == b.group && a.row == b.row;
}

// A negative time is clamped to the epoch. The day is floored, and the remainder is split into
// h:m:s.ms. Example: 1500 gives "1970-01-01T00:00:01.500Z".
std::string fleetTimeText(int64_t ms)
{
    using namespace std::chrono;
    sys_time<milliseconds> at { milliseconds { ms > 0 ? ms : 0 } };
    sys_days day = floor<days>(at);
    year_month_day date { day };
    hh_mm_ss<milliseconds> time { at - day };
    char text[40];
    snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
        static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
        static_cast<int>(time.subseconds().count()));
    return text;
}

std::string fleetAlertsJson(const std::vector<const FleetEntry*>& entries)
{
    json body = json::array();
    for (const FleetEntry* e : entries) {
        json alert { { "labels", labels(*e) },
            { "annotations", { { "summary", e->summary }, { "description", e->description } } },
            { "startsAt", fleetTimeText(e->startsMs) } };
        // Without endsAt the alert is sent as open.
        if (e->endsMs != 0)
            alert["endsAt"] = fleetTimeText(e->endsMs);
        body.push_back(std::move(alert));
    }
    return dump(body);
}

std::string fleetStateJson(const std::vector<FleetEntry>& entries)
{
    json alerts = json::array();
    for (const FleetEntry& e : entries)
        alerts.push_back({ { "labels", labels(e) }, { "summary", e.summary }, { "description", e.description },
            { "startsMs", e.startsMs }, { "lastSeenMs", e.lastSeenMs }, { "endsMs", e.endsMs } });
    // Two keys only, with a trailing newline. fleetStateRead refuses any other key count.
    return dump(json { { "version", 1 }, { "alerts", alerts } }) + "\n";
}

// All or nothing: entries is empty unless every item passes. Parsing with exceptions off turns a
// syntax error into a discarded value.
bool fleetStateRead(const std::string& text, std::vector<FleetEntry>& entries, std::string& reason)
{
    entries.clear();
    json state = json::parse(text, nullptr, false);
    if (state.is_discarded()) {
        reason = "not JSON (torn or edited)";
        return false;
    }
    if (!state.is_object() || state.size() != 2 || state.value("version", json()) != 1 || !state.contains("alerts")
        || !state["alerts"].is_array() || state["alerts"].size() > maxStateEntries) {
        reason = "not a version 1 alert state";
        return false;
    }
    for (const json& item : state["alerts"]) {
        FleetEntry e;
        // The item's 1-based position, used only in the reason.
        size_t number = entries.size() + 1;
        auto summary = item.is_object() ? item.find("summary") : item.end();
        auto description = item.is_object() ? item.find("description") : item.end();
        // Times must be ordered: startsMs 1000 with lastSeenMs 900 fails, and endsMs must be 0 or
        // at least startsMs. Exactly six keys are required, matching fleetStateJson.
        bool good = item.is_object() && item.size() == 6 && item.contains("labels") && readLabels(item["labels"], e)
            && summary != item.end() && summary->is_string() && description != item.end() && description->is_string()
            && readTime(item, "startsMs", e.startsMs) && readTime(item, "lastSeenMs", e.lastSeenMs)
            && readTime(item, "endsMs", e.endsMs) && e.startsMs <= e.lastSeenMs
            && (e.endsMs == 0 || e.endsMs >= e.startsMs);
        if (!good) {
            entries.clear();
            reason = "alert " + std::to_string(number) + " is not one this daemon writes";
            return false;
        }
        e.summary = summary->get<std::string>();
        e.description = description->get<std::string>();
        entries.push_back(std::move(e));
    }
    return true;
}

// The function try block turns any exception into an empty vector. A resolved event gives one
// line, with its handled time as the end. Any other event gives four lines.
std::vector<std::string> fleetExplainLines(const FleetAlert& alert) noexcept
try {
    FleetEntry e = fleetEntryOf(alert);
    if (alert.resolved)
        return { "alert: ends the open alerts of component " + dump(json(e.component)) + " group " + dump(json(e.group))
            + " row " + dump(json(e.row)) + ", endsAt " + fleetTimeText(e.startsMs) };
    std::string line = "alert labels:";
    const json set = labels(e);
    // nlohmann::json keeps object keys sorted, so the labels print alphabetically, not in the
    // order labels() lists them.
    for (const auto& [name, value] : set.items())
        line += " " + name + "=" + dump(value);
    return { line, "alert annotation summary: " + dump(json(e.summary)),
        "alert annotation description: " + dump(json(e.description)), "alert startsAt " + fleetTimeText(e.startsMs) };
} catch (...) {
    return {};
}
