import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Entry } from './app/Entry';
import { startWindow } from './app/entry';
import './styles/index.css';

const view = startWindow();
const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Entry view={view} />
    </StrictMode>,
  );
}
