-- Runs last on every page the browser gets; the text it returns is sent.
--
-- This one leaves the page as it is. Replace it with your own.
return text
