-- Runs on the page after intercept.lua, while the state can be read and "run
-- automation scripts" is not "no"; the text it returns replaces the page.
--
-- This one leaves the page as it is. Replace it with your own.
return text
