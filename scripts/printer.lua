-- Runs last on the pages the browser gets, the text it returns is sent; not
-- after an intercept.lua or automate.lua error (docs/SCRIPTING.md, "When
-- printer.lua runs", has the whole rule).
--
-- This one leaves the page as it is. Replace it with your own.
return text
