// The translation unit that builds the precompiled header of its target.
