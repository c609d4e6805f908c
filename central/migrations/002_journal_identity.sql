-- A station's sale ids are unique per journal only: a station installed again under its old
-- station id begins a new journal whose ids start at 1 again. Sales are keyed on station,
-- journal and sale id; sales kept before journals had an identity have journal_id ''.
-- payload_digest (md5 of the payload as sent) tells a sale sent again from one sent anew
-- under the same id with other figures, which goes to rejected_sales.
ALTER TABLE totalizer_readings DROP CONSTRAINT totalizer_readings_station_id_sale_id_fkey;
ALTER TABLE totalizer_readings DROP CONSTRAINT totalizer_readings_pkey;
ALTER TABLE sales DROP CONSTRAINT sales_pkey;
ALTER TABLE sales ADD COLUMN journal_id text NOT NULL DEFAULT '';
ALTER TABLE sales ADD COLUMN payload_digest text;
ALTER TABLE sales ADD PRIMARY KEY (station_id, journal_id, sale_id);
ALTER TABLE totalizer_readings ADD COLUMN journal_id text NOT NULL DEFAULT '';
ALTER TABLE totalizer_readings ADD PRIMARY KEY (station_id, journal_id, sale_id, kind);
ALTER TABLE totalizer_readings ADD FOREIGN KEY (station_id, journal_id, sale_id)
    REFERENCES sales (station_id, journal_id, sale_id);
ALTER TABLE rejected_sales DROP CONSTRAINT rejected_sales_pkey;
ALTER TABLE rejected_sales ADD COLUMN journal_id text NOT NULL DEFAULT '';
CREATE UNIQUE INDEX rejected_sales_once
    ON rejected_sales (station_id, journal_id, sale_id, md5(payload), md5(reason));
