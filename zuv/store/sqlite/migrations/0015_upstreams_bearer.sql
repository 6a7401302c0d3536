-- Apps of a managed upstream may authenticate with bearer tokens.
ALTER TABLE upstreams ADD COLUMN app_auth TEXT NOT NULL DEFAULT 'digest' CHECK (app_auth IN ('digest', 'bearer', 'both'));
ALTER TABLE upstreams ADD COLUMN bearer_issuer TEXT NOT NULL DEFAULT '';
ALTER TABLE upstreams ADD COLUMN bearer_audience TEXT NOT NULL DEFAULT '';
ALTER TABLE upstreams ADD COLUMN bearer_jwks_url TEXT NOT NULL DEFAULT '';
