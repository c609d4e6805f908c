/*
 * Takes sales from JSON to the central database and back. PayloadProblem says why a sale cannot be
 * stored, InsertSales writes a batch in one statement, and InsertRejected keeps a payload with the
 * reason it was refused. LoadSale rebuilds a stored sale as JSON. Station, journal and sale id
 * together identify a sale, so sending one again adds no second row. None of these functions opens
 * a transaction, so grouping several calls is up to the caller.
 */
#include "central/sales.h"

#include <array>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string_view>

namespace trivex::central {

namespace {

using nlohmann::json;

// numeric(12, 2) and numeric(14, 2): what the columns hold.
constexpr double kMaxFigure = 1e10;
// For the totalizers, which may have twelve digits before the point where the other figures have
// ten.
constexpr double kMaxTotal = 1e12;
constexpr int64_t kMaxInt = 2'147'483'647;

// The keys that have columns of their own; any other key is kept in the extra column. The list
// must match the record definition in InsertSales and the object built in LoadSale: a key named
// here but not there would be in neither a column nor extra, and so be lost.
constexpr std::array<std::string_view, 18> kKnown = {
    "id",      "line",  "address",         "nozzle",           "grade",
    "product", "price", "preset",          "status",           "states",
    "volume",  "money", "reported_volume", "totalizer_before", "totalizer_after",
    "source",  "flags", "idempotency_key"};

// 2026-12-18T18:40:12.345Z, fraction and offset (Z or +HH:MM) as RFC 3339 allows.
bool IsTimestamp(std::string_view text) {
    // False when the range runs past the end, so callers can probe positions without checking the
    // length first.
    auto digits = [&](std::size_t at, std::size_t count) {
        if (at + count > text.size()) {
            return false;
        }
        for (std::size_t i = at; i < at + count; ++i) {
            if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
                return false;
            }
        }
        return true;
    };
    // The shortest form, "2026-12-18T18:40:12Z", has 20 characters. The size test comes before the
    // single-character reads, which makes text[4] up to text[19] valid.
    if (!digits(0, 4) || text.size() < 20 || text[4] != '-' || !digits(5, 2) || text[7] != '-' ||
        !digits(8, 2) || (text[10] != 'T' && text[10] != ' ') || !digits(11, 2) ||
        text[13] != ':' || !digits(14, 2) || text[16] != ':' || !digits(17, 2)) {
        return false;
    }
    std::size_t at = 19;
    if (text[at] == '.') {
        std::size_t count = 0;
        while (digits(at + 1 + count, 1)) {
            ++count;
        }
        if (count == 0 || count > 9) {
            return false;
        }
        at += 1 + count;
    }
    // What is left must be the zone and nothing more. Mind the two ways of counting: zone[3] is
    // relative to the zone, while digits takes positions in the whole text, so the minutes of
    // "+02:00" start at at + 4.
    const std::string_view zone = text.substr(at);
    return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                           digits(at + 1, 2) && zone[3] == ':' && digits(at + 4, 2));
}

// The Check functions return a description of the problem, or nothing when the key is fine. A null
// counts as absent, which is an error only for a required key.
std::optional<std::string> CheckInteger(const json& sale, const char* key, bool required) {
    const auto it = sale.find(key);
    if (it == sale.end() || it->is_null()) {
        if (required) {
            return std::string(key) + " is missing";
        }
        return std::nullopt;
    }
    if (!it->is_number_integer() || it->get<int64_t>() < -kMaxInt || it->get<int64_t>() > kMaxInt) {
        return std::string(key) + " is not a whole number of 32 bits";
    }
    return std::nullopt;
}

std::optional<std::string> CheckFigure(const json& sale, const char* key, double limit) {
    const auto it = sale.find(key);
    if (it == sale.end() || it->is_null()) {
        return std::nullopt;
    }
    // is_number comes first because get<double>() throws on other types. The limit itself is
    // already too large: 1e10 needs eleven digits before the point.
    if (!it->is_number() || !std::isfinite(it->get<double>()) ||
        std::fabs(it->get<double>()) >= limit) {
        return std::string(key) + " is not a number below " + std::to_string(limit);
    }
    return std::nullopt;
}

std::optional<std::string> CheckText(const json& sale, const char* key, bool required) {
    const auto it = sale.find(key);
    if (it == sale.end() || it->is_null()) {
        if (required) {
            return std::string(key) + " is missing";
        }
        return std::nullopt;
    }
    if (!it->is_string()) {
        return std::string(key) + " is not a string";
    }
    // PostgreSQL's text holds no NUL character.
    if (it->get_ref<const std::string&>().find('\0') != std::string::npos) {
        return std::string(key) + " holds a NUL character";
    }
    return std::nullopt;
}

}  // namespace

// Makes arbitrary bytes acceptable to a PostgreSQL text column in UTF-8. Well-formed characters
// are copied, and each byte that fits none is written as a visible escape: the bytes C3 28 become
// "\xc3(". NUL is escaped as well, while newlines and other control characters stay. A backslash
// already in the text is not doubled, so the original bytes cannot always be told from the result.
std::string PrintableUtf8(std::string_view bytes) {
    std::string kept;
    kept.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // A length of 0 marks a byte that cannot start a character: NUL, a stray continuation
        // byte, C0 and C1, which would only start overlong forms, and anything above F4.
        std::size_t length = 0;
        if (lead >= 0x01 && lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
        }
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0U) == 0x80U;
        }
        // The second byte decides the special cases: after E0 or F0 a low one means an overlong
        // form, after ED a high one means a UTF-16 surrogate, and after F4 a high one means a code
        // point above U+10FFFF.
        if (valid && length == 3) {
            const auto second = static_cast<unsigned char>(bytes[i + 1]);
            valid = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second >= 0xA0);
        } else if (valid && length == 4) {
            const auto second = static_cast<unsigned char>(bytes[i + 1]);
            valid = !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second >= 0x90);
        }
        if (valid) {
            kept.append(bytes.substr(i, length));
            i += length;
        } else {
            // Only the lead byte is escaped and skipped, so the scan picks up again at the next
            // byte and a valid character right after a broken one survives.
            static constexpr std::string_view kHex = "0123456789abcdef";
            kept += "\\x";
            kept += kHex[lead >> 4U];
            kept += kHex[lead & 0x0FU];
            ++i;
        }
    }
    return kept;
}

// Returns the first problem found, or nothing when the sale passes. Keys outside the known set are
// not looked at. The order matters: a const json object must not be indexed with a missing key, so
// each lookup follows a test that the key is there.
std::optional<std::string> PayloadProblem(const json& sale, int64_t saleId) {
    if (!sale.is_object()) {
        return "the payload is not a JSON object";
    }
    if (auto problem = CheckInteger(sale, "id", true)) {
        return problem;
    }
    // The id inside the payload becomes the stored sale_id, so it has to agree with the outbox row
    // the payload came in.
    if (sale["id"].get<int64_t>() != saleId) {
        return "id " + sale["id"].dump() + " is not the outbox row's sale " +
               std::to_string(saleId);
    }
    for (const char* key : {"line", "address"}) {
        if (auto problem = CheckInteger(sale, key, true)) {
            return problem;
        }
    }
    for (const char* key : {"nozzle", "grade"}) {
        if (auto problem = CheckInteger(sale, key, false)) {
            return problem;
        }
    }
    if (auto problem = CheckText(sale, "status", true)) {
        return problem;
    }
    for (const char* key : {"product", "source", "idempotency_key"}) {
        if (auto problem = CheckText(sale, key, false)) {
            return problem;
        }
    }
    for (const char* key : {"price", "volume", "money", "reported_volume"}) {
        if (auto problem = CheckFigure(sale, key, kMaxFigure)) {
            return problem;
        }
    }
    for (const char* key : {"totalizer_before", "totalizer_after"}) {
        if (auto problem = CheckFigure(sale, key, kMaxTotal)) {
            return problem;
        }
    }
    // A preset may be absent or null, but if present its kind must be one of the two words. Its
    // value may be missing, since CheckFigure lets that through.
    if (const auto preset = sale.find("preset"); preset != sale.end() && !preset->is_null()) {
        if (!preset->is_object() || !preset->contains("kind") ||
            ((*preset)["kind"] != "volume" && (*preset)["kind"] != "money")) {
            return std::string(R"(preset is not {"kind": "volume" or "money", "value": ...})");
        }
        if (auto problem = CheckFigure(*preset, "value", kMaxFigure)) {
            return "preset " + *problem;
        }
    }
    // Unlike flags, states is required, though the list may be empty. InsertSales unpacks it and
    // takes the sale's times from it.
    const auto states = sale.find("states");
    if (states == sale.end() || !states->is_array()) {
        return std::string("states is not a list");
    }
    // The "at" texts are cast to timestamptz during the insert, where one that does not parse
    // would fail the whole statement and not just its own sale.
    for (const json& state : *states) {
        if (!state.is_object() || !state.contains("state") || !state["state"].is_string() ||
            !state.contains("at") || !state["at"].is_string() ||
            !IsTimestamp(state["at"].get_ref<const std::string&>())) {
            return "states holds " + state.dump() + R"(, not {"state": ..., "at": RFC 3339 time})";
        }
    }
    if (const auto flags = sale.find("flags"); flags != sale.end() && !flags->is_null()) {
        if (!flags->is_array()) {
            return std::string("flags is not a list");
        }
        for (const json& flag : *flags) {
            if (!flag.is_string() ||
                flag.get_ref<const std::string&>().find('\0') != std::string::npos) {
                return "flags holds " + flag.dump() + ", not a string";
            }
        }
    }
    return std::nullopt;
}

// Stores a batch in a single statement, so an error in one sale stores none of them. Sales already
// present are skipped. The result gives the number of new rows and the ids whose stored content
// differs from what was sent now; an identical repeat is in neither.
InsertedSales InsertSales(PgConnection& connection, const std::string& stationId, const json& sales,
                          const std::string& journalId) {
    // Each sale with what has no column of its own under "__extra".
    if (!sales.is_array()) {
        throw std::invalid_argument("InsertSales takes a JSON array of sales");
    }
    json records = json::array();
    for (const json& sale : sales) {
        json record = json::object();
        json extra = json::object();
        for (const auto& [key, value] : sale.items()) {
            if (std::find(kKnown.begin(), kKnown.end(), key) != kKnown.end()) {
                record[key] = value;
            } else {
                extra[key] = value;
            }
        }
        // These two names are no sale fields: they carry the leftover keys and the text to be
        // hashed into the SQL, which refers to them by the same names.
        record["__extra"] = std::move(extra);
        // The digest is taken over this text, so changing how it is produced would make sales
        // already stored look different when they are sent again.
        record["__payload"] = sale.dump();  // keys in order: the same sale, the same text
        records.push_back(std::move(record));
    }
    // Input turns the JSON into rows and takes the earliest time of each state. Inserted returns
    // only rows really added, so readings come from new sales alone: up to two each, and none
    // without a nozzle or a totalizer value. The sale day is the UTC date of closing, or else of
    // finishing or authorising: closed at 2026-12-18T23:30:00-02:00 counts as 2026-12-19. Rows
    // without a stored digest cannot be compared and are not reported as conflicting.
    static const std::string kInsert = R"sql(
WITH input AS (
    SELECT r.*,
           (SELECT min((s->>'at')::timestamptz) FROM jsonb_array_elements(r.states) s
             WHERE s->>'state' = 'authorised') AS authorised_at,
           (SELECT min((s->>'at')::timestamptz) FROM jsonb_array_elements(r.states) s
             WHERE s->>'state' = 'delivering') AS delivering_at,
           (SELECT min((s->>'at')::timestamptz) FROM jsonb_array_elements(r.states) s
             WHERE s->>'state' = 'finished') AS finished_at,
           (SELECT min((s->>'at')::timestamptz) FROM jsonb_array_elements(r.states) s
             WHERE s->>'state' = 'closed') AS closed_at
      FROM jsonb_to_recordset($2::jsonb) AS r(
           id bigint, line integer, address integer, nozzle integer, grade integer,
           product text, price numeric, preset jsonb, status text, states jsonb,
           volume numeric, money numeric, reported_volume numeric, totalizer_before numeric,
           totalizer_after numeric, source text, flags jsonb, idempotency_key text,
           __extra jsonb, __payload text)
), inserted AS (
    INSERT INTO sales (station_id, journal_id, sale_id, line, address, nozzle, grade, product,
                       price, preset_kind, preset_value, status, states, authorised_at,
                       delivering_at, finished_at, closed_at, volume, money, reported_volume,
                       totalizer_before, totalizer_after, source, flags, idempotency_key, extra,
                       sale_day, payload_digest)
    SELECT $1, $3, id, line, address, nozzle, grade, product, price,
           CASE WHEN jsonb_typeof(preset) = 'object' THEN preset->>'kind' END,
           CASE WHEN jsonb_typeof(preset) = 'object' THEN (preset->>'value')::numeric END,
           status, states, authorised_at, delivering_at, finished_at, closed_at, volume, money,
           reported_volume, totalizer_before, totalizer_after, source,
           CASE WHEN jsonb_typeof(flags) = 'array'
                THEN ARRAY(SELECT jsonb_array_elements_text(flags)) END,
           idempotency_key, __extra,
           (coalesce(closed_at, finished_at, authorised_at) AT TIME ZONE 'UTC')::date,
           md5(__payload)
      FROM input
    ON CONFLICT (station_id, journal_id, sale_id) DO NOTHING
    RETURNING sale_id, line, address, nozzle, totalizer_before, totalizer_after, authorised_at,
              closed_at
), readings AS (
    INSERT INTO totalizer_readings (station_id, journal_id, sale_id, kind, line, address, nozzle,
                                    litres, sale_time)
    SELECT $1, $3, i.sale_id, v.kind, i.line, i.address, i.nozzle, v.litres, v.at
      FROM inserted i,
           LATERAL (VALUES ('before', i.totalizer_before, i.authorised_at),
                           ('after', i.totalizer_after, i.closed_at)) AS v(kind, litres, at)
     WHERE v.litres IS NOT NULL AND i.nozzle IS NOT NULL
    ON CONFLICT DO NOTHING
)
SELECT (SELECT count(*) FROM inserted),
       (SELECT coalesce(json_agg(i.id ORDER BY i.id), '[]')::text FROM input i
         WHERE EXISTS (SELECT 1 FROM sales s
                        WHERE s.station_id = $1 AND s.journal_id = $3 AND s.sale_id = i.id
                          AND s.payload_digest IS NOT NULL
                          AND s.payload_digest <> md5(i.__payload))))sql";
    // The last SELECT sees the rows as they were before this statement: a conflict is with a
    // sale received before.
    const PgResult result = connection.Exec(kInsert, {stationId, records.dump(), journalId});
    InsertedSales inserted;
    // The final SELECT has no FROM, so there is exactly one row, even for an empty batch, where
    // the count is 0 and the coalesce supplies "[]" for the parser.
    inserted.Fresh = std::stoll(result.Text(0, 0));
    inserted.Conflicting = json::parse(result.Text(0, 1)).get<std::vector<int64_t>>();
    return inserted;
}

// The payload may be the very thing that is malformed, so it and the reason pass through
// PrintableUtf8; otherwise the server could refuse this row too. A conflicting row is left as it
// is, so a repeat does not overwrite the first record. The journal id is parameter $5 although it
// stands second in the column list.
void InsertRejected(PgConnection& connection, const std::string& stationId, int64_t saleId,
                    const std::string& payload, const std::string& reason,
                    const std::string& journalId) {
    connection.Exec(
        "INSERT INTO rejected_sales (station_id, journal_id, sale_id, payload, reason) "
        "VALUES ($1, $5, $2, $3, $4) ON CONFLICT DO NOTHING",
        {stationId, std::to_string(saleId), PrintableUtf8(payload), PrintableUtf8(reason),
         journalId});
}

// Can be repeated freely: the first call adds the station, and later ones only move last_seen
// forward to the server's clock.
void RegisterStation(PgConnection& connection, const std::string& stationId) {
    connection.Exec(
        "INSERT INTO stations (station_id) VALUES ($1) "
        "ON CONFLICT (station_id) DO UPDATE SET last_seen = now()",
        {stationId});
}

// Puts the columns and the extra keys back into one object. The || operator lets its right side
// win, but InsertSales keeps known keys out of extra, so columns are not overridden. A known key
// the sale never had comes back as null, so the result can hold more keys than were sent. Sale ids
// may repeat between journals; where the filter on $3 lets several rows through, the one received
// last is taken.
std::optional<json> LoadSale(PgConnection& connection, const std::string& stationId, int64_t saleId,
                             const std::string& journalId) {
    const PgResult result = connection.Exec(R"sql(
SELECT (jsonb_build_object(
          'id', sale_id, 'line', line, 'address', address, 'nozzle', nozzle, 'grade', grade,
          'product', product, 'price', price,
          'preset', CASE WHEN preset_kind IS NULL THEN NULL
                         ELSE jsonb_build_object('kind', preset_kind, 'value', preset_value) END,
          'status', status, 'states', states, 'volume', volume, 'money', money,
          'reported_volume', reported_volume, 'totalizer_before', totalizer_before,
          'totalizer_after', totalizer_after, 'source', source, 'flags', to_jsonb(flags),
          'idempotency_key', idempotency_key) || extra)::text
  FROM sales WHERE station_id = $1 AND sale_id = $2 AND ($3 = '' OR journal_id = $3)
 ORDER BY received_at DESC LIMIT 1)sql",
                                            {stationId, std::to_string(saleId), journalId});
    if (result.Rows() == 0) {
        return std::nullopt;
    }
    return json::parse(result.Text(0, 0));
}

}  // namespace trivex::central
