-- The upstream modes are now called passthrough and managed.
UPDATE upstreams SET mode = 'passthrough' WHERE mode = 'pure';
UPDATE upstreams SET mode = 'managed' WHERE mode = 'hybrid';
ALTER TABLE bindings RENAME COLUMN hybrid TO managed;
