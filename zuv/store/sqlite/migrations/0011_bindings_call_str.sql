-- The app's pn-call-str, sent in call pushes.
ALTER TABLE bindings ADD COLUMN call_str TEXT NOT NULL DEFAULT '';
