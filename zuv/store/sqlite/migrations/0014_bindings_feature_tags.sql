-- The app's Contact feature tags, sent on the gateway's own REGISTERs.
ALTER TABLE bindings ADD COLUMN feature_tags TEXT NOT NULL DEFAULT '';
