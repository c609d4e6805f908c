-- The back office's record of every station's finished sales.

CREATE TABLE stations (
    station_id  text PRIMARY KEY,
    first_seen  timestamptz NOT NULL DEFAULT now(),
    last_seen   timestamptz NOT NULL DEFAULT now()
);

-- One row per sale of a station, every field of the station's journal. The station's own
-- sale id is unique per station only; (station_id, sale_id) makes a resent sale land once.
CREATE TABLE sales (
    station_id        text NOT NULL REFERENCES stations (station_id),
    sale_id           bigint NOT NULL,
    line              integer NOT NULL,
    address           integer NOT NULL,
    nozzle            integer NOT NULL,
    grade             integer,
    product           text,
    price             numeric(12, 2),
    preset_kind       text CHECK (preset_kind IN ('volume', 'money')),
    preset_value      numeric(12, 2),
    status            text NOT NULL,
    states            jsonb NOT NULL,            -- [{"state": ..., "at": ...}] as journaled
    authorised_at     timestamptz,
    delivering_at     timestamptz,
    finished_at       timestamptz,
    closed_at         timestamptz,
    volume            numeric(12, 2),            -- NULL: not known, never 0 in its place
    money             numeric(12, 2),
    reported_volume   numeric(12, 2),
    totalizer_before  numeric(14, 2),
    totalizer_after   numeric(14, 2),
    source            text,
    flags             text[] NOT NULL DEFAULT '{}',
    idempotency_key   text,
    extra             jsonb NOT NULL DEFAULT '{}',  -- fields of a newer station not in a column yet
    sale_day          date,                      -- the UTC day it was closed (else finished)
    received_at       timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (station_id, sale_id)
);
CREATE INDEX sales_station_time ON sales (station_id, closed_at);
CREATE INDEX sales_product_day ON sales (product, sale_day);
CREATE INDEX sales_day ON sales (sale_day);

-- The totalizer readings each sale carries: before its start and after its close.
CREATE TABLE totalizer_readings (
    station_id  text NOT NULL,
    sale_id     bigint NOT NULL,
    kind        text NOT NULL CHECK (kind IN ('before', 'after')),
    line        integer NOT NULL,
    address     integer NOT NULL,
    nozzle      integer NOT NULL,
    litres      numeric(14, 2) NOT NULL,
    sale_time   timestamptz,      -- the sale's authorised time (before) or closed time (after)
    PRIMARY KEY (station_id, sale_id, kind),
    FOREIGN KEY (station_id, sale_id) REFERENCES sales (station_id, sale_id)
);
CREATE INDEX totalizer_readings_nozzle ON totalizer_readings (station_id, line, address, nozzle, sale_time);

-- Outbox rows whose payload the back office could not take as a sale (not JSON, a field of
-- the wrong kind): kept whole, so that nothing a station sent is lost, and shown to people.
CREATE TABLE rejected_sales (
    station_id   text NOT NULL,
    sale_id      bigint NOT NULL,
    payload      text NOT NULL,
    reason       text NOT NULL,
    received_at  timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (station_id, sale_id)
);
